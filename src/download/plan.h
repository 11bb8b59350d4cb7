// The service's retrieval plan of one file, read strictly, and the number of fragment fetches
// that run at once. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wiped.h"

namespace orvanta {

struct PlanFragment {
  std::uint32_t sequence = 0;
  std::string url;    // presigned GET of the sealed fragment
  WipedString key;    // standard Base64 of 16 or 32 bytes
  WipedString nonce;  // standard Base64 of 12 bytes
  std::uint32_t aad_version = 0;
};

struct Plan {
  std::uint64_t size = 0;  // plaintext bytes of the whole file
  std::string sha256;      // hex; empty: no whole-file check
  std::string file_id;
  std::uint32_t fragment_count = 0;
  std::vector<PlanFragment> fragments;  // sorted by sequence once read
};

// Reads the plan and sorts its fragments by sequence. Every failure is a fixed text under
// "unreadable plan: " that never quotes the body (it holds keys): not a plan object, a field
// missing or of the wrong type, or fragments that are not exactly the sequences 0 to
// fragment_count - 1, each once.
Result<Plan> parse_plan(std::string_view body);

// min(16, n, max(4, 256 MiB / (size / n))), and 1 for a plan without fragments.
std::size_t fetch_limit(std::uint64_t size, std::size_t fragments);

}  // namespace orvanta
