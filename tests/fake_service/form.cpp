/*
 * Turns a request body into a map of field names to values, choosing the parser from the
 * content-type header: URL-encoded pairs, multipart parts named by their content-disposition line,
 * or the members of a JSON object. header_parameter reads both the multipart boundary from the
 * content type and each part's field name from its disposition line. When a name repeats, the
 * first value is kept, because std::map::emplace never overwrites.
 */
#include "fake_service/form.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "fake_service/presigner.h"

namespace orvanta::testing {

namespace {

// The value of parameter name in a header value such as `multipart/form-data; boundary=x`.
std::string header_parameter(std::string_view value, std::string_view name) {
  std::string wanted = lower_case(name) + "=";
  std::string low = lower_case(value);
  std::size_t at = 0;
  while ((at = low.find(wanted, at)) != std::string::npos) {
    // A match must begin the value or follow ';' or a space, so a search for "name=" passes over
    // the "filename=" part of `form-data; filename="a"; name="b"` and finds the later one.
    if (at == 0 || low[at - 1] == ';' || low[at - 1] == ' ') break;
    ++at;
  }
  if (at == std::string::npos) return {};
  std::string_view rest = value.substr(at + wanted.size());
  if (!rest.empty() && rest.front() == '"') {
    auto end = rest.find('"', 1);
    // A quoted value is the text between the quotes; with no closing quote it is everything after
    // the opening one.
    return std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(rest.substr(0, rest.find(';')));
}

std::map<std::string, std::string> url_encoded(std::string_view body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // After a trailing '&', start equals the size; that empty pair is skipped and the loop stops at
  // npos.
  while (start <= body.size()) {
    auto end = body.find('&', start);
    std::string_view pair = body.substr(start, end == std::string_view::npos ? end : end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal plus.
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      auto n = percent_decode(name);
      auto v = percent_decode(value);
      // A pair whose name or value fails to percent-decode is dropped.
      if (n && v) fields.emplace(std::move(*n), std::move(*v));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

std::map<std::string, std::string> multipart(std::string_view body, std::string_view boundary) {
  std::map<std::string, std::string> fields;
  if (boundary.empty()) return fields;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    std::size_t part_start = at + delimiter.size();
    if (body.substr(part_start, 2) == "--") break;  // closing delimiter
    if (body.substr(part_start, 2) == "\r\n") part_start += 2;
    // A part ends at the CRLF before the next delimiter, and that CRLF is not part of the value;
    // with no later delimiter, parsing stops.
    std::size_t next = body.find("\r\n" + delimiter, part_start);
    if (next == std::string_view::npos) break;
    std::string_view part = body.substr(part_start, next - part_start);
    auto blank = part.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      std::string_view head = part.substr(0, blank);
      std::string name;
      std::size_t line_start = 0;
      while (line_start < head.size()) {
        auto line_end = head.find("\r\n", line_start);
        std::string_view line = head.substr(
            line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
        if (lower_case(line).starts_with("content-disposition:"))
          name = header_parameter(line, "name");
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 2;
      }
      // A part without a name is skipped; its value is everything after the blank line.
      if (!name.empty()) fields.emplace(name, std::string(part.substr(blank + 4)));
    }
    // Skipping only the CRLF leaves at on the next delimiter, so the loop reads it as the start of
    // the next part.
    at = next + 2;
  }
  return fields;
}

}  // namespace

std::map<std::string, std::string> body_fields(const FakeRequest& request) {
  // Matching is done on a lower-cased copy of the type, but the boundary is read from the header
  // as sent, because the delimiter search in multipart compares bytes exactly.
  const std::string type = lower_case(request.header("content-type").value_or(""));
  if (type.starts_with("application/x-www-form-urlencoded")) return url_encoded(request.body);
  if (type.starts_with("multipart/form-data")) {
    return multipart(request.body,
                     header_parameter(request.header("content-type").value_or(""), "boundary"));
  }
  if (type.starts_with("application/json")) {
    std::map<std::string, std::string> fields;
    // Invalid JSON parses to a discarded value that is not an object, so it gives no fields.
    auto value = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return fields;
    for (const auto& [name, member] : value.items()) {
      fields.emplace(name, member.is_string() ? member.get<std::string>() : member.dump());
    }
    return fields;
  }
  return {};
}

std::string form_field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

}  // namespace orvanta::testing
