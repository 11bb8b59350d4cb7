/*
 * Builds and reads the small text pieces that a resumed object-storage GET and a fragment upload's
 * retry choice depend on: the range header, the start and total of a content-range value, and the
 * code of an S3 error body. Malformed input never throws; each parser answers 0 or nothing.
 */
#include "http/object_storage.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace orvanta::http {

std::string range_from(std::uint64_t offset) {
  return fmt::format("bytes={}-", offset);
}

std::uint64_t content_range_total(std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7e);
  });
  const auto slash = value.rfind('/');
  if (!visible || slash == std::string_view::npos) return 0;
  const std::string_view total = value.substr(slash + 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  if (ec != std::errc() || end != total.data() + total.size() || total.empty()) return 0;
  return n;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + dash, n);
  if (ec != std::errc() || end != value.data() + dash) return std::nullopt;
  return n;
}

std::optional<std::string> s3_error_code(std::string_view body) {
  constexpr std::string_view kOpen = "<Code>";
  constexpr std::string_view kClose = "</Code>";
  const auto start = body.find(kOpen);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + kOpen.size();
  const auto end = body.find(kClose, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view code = body.substr(from, end - from);
  const bool plain = std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  // "<Code>NoSuchKey</Code>" gives "NoSuchKey", while "<Code> NoSuchKey</Code>" gives nothing
  // because of the space.
  if (code.empty() || code.size() > 64 || !plain) return std::nullopt;
  return std::string(code);
}

bool is_retried_s3_code(std::string_view code) {
  return code == "RequestTimeout" || code == "IncompleteBody" || code == "InternalError";
}

}  // namespace orvanta::http
