// Percent-encodes everything but the unreserved characters, as a page's encodeURIComponent
// does: how tests and benchmarks write the u of /__s3?u=... and /__cache?u=...
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace orvanta::testing {

inline std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace orvanta::testing
