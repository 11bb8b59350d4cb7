// Bodies for transfer tests, and what the tests read back from the host's replies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/headers.h"
#include "base/replies.h"
#include "crypto/fragment_cipher.h"

namespace orvanta::testing {

// The reply's body as JSON; a discarded value when it is not JSON.
inline nlohmann::json json_of(const Reply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// A header of the reply, or "(none)".
inline std::string header_of(const Reply& reply, std::string_view name) {
  return std::string(find_header(reply.headers, name).value_or("(none)"));
}

inline std::string sha256_hex(std::string_view bytes) {
  crypto::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex().value();
}

// Bytes that differ from place to place, so a reordering or a gap shows in the digest.
inline std::string pattern(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

}  // namespace orvanta::testing
