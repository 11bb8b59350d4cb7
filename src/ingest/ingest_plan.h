// What the service and the page send to the encrypted upload, read strictly: the upload plan of
// one file and its checks (which turn a plan into the job's fragments), the finish request and
// the route's segments. Pure functions; any thread. Key texts live in wiped buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/wiped.h"
#include "ingest/ingest.h"

namespace orvanta {

struct UploadPlanFragment {
  std::uint32_t sequence = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string url;
  WipedString key;  // standard Base64
};

struct UploadPlan {
  std::string file_id;
  std::uint64_t size = 0;
  std::uint32_t fragment_count = 0;
  std::uint32_t aad_version = 0;
  std::vector<UploadPlanFragment> fragments;
};

// An object with the five fields, or an array of them in order; unknown keys ignored. The
// failure names the field and never quotes the document.
Result<UploadPlan> parse_plan(const SecretJson& value);

// The checks of a plan against the file it was asked for (requested: its size, nothing when
// the page sent none that could match), in order; the first failure is the message. On success
// the job's fragments in sequence order, keys decoded. Fragments above max_fragment bytes fail,
// so that such a file goes the staging way instead of being held in memory.
Result<std::vector<std::unique_ptr<IngestFragment>>> check_plan(
    UploadPlan& plan, std::optional<std::uint64_t> requested,
    const std::function<bool(std::string_view)>& url_check, std::uint64_t max_fragment);

struct VersionTarget {
  std::string node_id;
  std::string base_sha256;
  std::string device;
  std::string session;
};

struct FinishReq {
  std::string name;
  std::string parent;
  std::string path;
  std::optional<VersionTarget> version;
};

// Nothing when the body is not a FinishReq.
std::optional<FinishReq> parse_finish_request(std::string_view body);

// The path after "/__ingest" without its leading slashes, split at "/"; empty for none.
std::vector<std::string_view> ingest_segments(std::string_view path);

// "fil_" and ASCII letters and digits only.
bool is_file_node_id(std::string_view id);

}  // namespace orvanta
