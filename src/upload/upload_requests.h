// What the page sends to the upload routes, read strictly: the start body, the chunk offset,
// the from-disk body, and the route's segments. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// The largest upload the desktop app streams: 5 GiB, itself included.
inline constexpr std::uint64_t kMaxUploadSize = 5'368'709'120;

struct UploadStartReq {
  std::string url;
  std::string content_type;  // empty when absent
  std::uint64_t size = 0;
};

// A JSON object with a text `url` and an unsigned `size`, and `content_type` absent or a text
// without control characters (a header value with CR, LF or NUL could only fail later, at the
// storage PUT). Unknown keys are ignored. Nothing for anything else.
std::optional<UploadStartReq> parse_upload_start(std::string_view body);

// The `source` text of {"source": "..."}; nothing when it is missing or not a text.
std::optional<std::string> parse_from_disk_request(std::string_view body);

// The value of the first query pair named exactly "offset", taken as written (not decoded), as
// an unsigned decimal number: an optional leading "+", then digits only, no overflow. Nothing
// otherwise.
std::optional<std::uint64_t> parse_offset(const std::optional<std::string>& query);

// The path after "/__upload" without its leading slashes, split at "/"; empty for none.
std::vector<std::string_view> upload_segments(std::string_view path);

}  // namespace orvanta
