/*
 * Turns the upload routes' JSON bodies and query into plain values, returning nothing on any
 * malformed input rather than a partial result. A start request needs a string url and an unsigned
 * size. Its optional content_type must be a string without control characters, because it is
 * copied into the storage PUT's header.
 */
#include "upload/upload_requests.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvanta {
namespace {

// Only bytes below 0x20 and DEL count, so bytes above 0x7f, such as UTF-8, pass.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Digits only, with one optional leading '+'; nothing on overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps: with value 1844674407370955161, digit
    // 5 still fits (the maximum), while digit 6 gives nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<UploadStartReq> parse_upload_start(std::string_view body) {
  const nlohmann::json json = json_or_null(body);
  if (!json.is_object()) return std::nullopt;
  const auto url = json.find("url");
  const auto size = json.find("size");
  if (url == json.end() || !url->is_string()) return std::nullopt;
  // This rejects negative and fractional sizes such as -1 or 1.5, while a size of 0 passes.
  if (size == json.end() || !size->is_number_unsigned()) return std::nullopt;
  UploadStartReq req{url->get<std::string>(), {}, size->get<std::uint64_t>()};
  if (const auto type = json.find("content_type"); type != json.end()) {
    if (!type->is_string()) return std::nullopt;
    req.content_type = type->get<std::string>();
    if (has_control_character(req.content_type)) return std::nullopt;
  }
  return req;
}

std::optional<std::string> parse_from_disk_request(std::string_view body) {
  const nlohmann::json json = json_or_null(body);
  if (!json.is_object()) return std::nullopt;
  const auto source = json.find("source");
  if (source == json.end() || !source->is_string()) return std::nullopt;
  return source->get<std::string>();
}

std::optional<std::uint64_t> parse_offset(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // Other names are skipped, even "offsets"; the first pair named offset decides, and one with
    // no '=' fails without looking further.
    if (pair.substr(0, eq) != "offset") continue;
    if (eq == std::string_view::npos) return std::nullopt;
    // Read as written: in a form-encoded query a '+' would be a space.
    return unsigned_decimal(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<std::string_view> upload_segments(std::string_view path) {
  return segments_below(path, "/__upload");
}

}  // namespace orvanta
