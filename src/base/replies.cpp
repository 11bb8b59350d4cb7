/*
 * Builds the host's Reply values and reads the parts of a request: JSON and text bodies, the
 * form-encoded u parameter, and log text stripped of control characters.
 */
#include "base/replies.h"

#include "base/json.h"
#include "base/text.h"

namespace orvanta {

Reply json_response(int status, const nlohmann::json& value) {
  return Reply{status,
               {{"content-type", "application/json"}, {"cache-control", "no-store"}},
               value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Reply json_error(int status, std::string_view message) {
  return json_response(status, nlohmann::json{{"error", to_valid_utf8(message)}});
}

Reply method_not_allowed() {
  return json_error(405, "method not allowed");
}

Reply empty_response(int status) {
  return Reply{status, {}, {}};
}

Reply text_response(int status, std::string_view message) {
  return Reply{status, {{"content-type", "text/plain; charset=utf-8"}}, std::string(message)};
}

nlohmann::json body_json(std::string_view body) {
  // A body that is too deep and one that is not JSON both read as an empty object, so member
  // lookups on it find nothing.
  if (json_too_deep(body)) return nlohmann::json::object();
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

std::string form_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> query_u(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Names are decoded too, so "%75=x" also matches, and empty pairs from "&&" are skipped.
      // Example: "x=1&u=a%2Fb" gives "a/b".
      const std::string name = form_decode(pair.substr(0, eq));
      if (name == "u") {
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

std::string clean_log_message(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    const char32_t cp = next_code_point(text, pos);
    // Control characters are dropped without counting toward limit.
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace orvanta
