// The request as the router sees it, the reply it hands back, and the builders of the host's
// own replies. The pages rely on these shapes: a JSON body for every error of a /__ route,
// an empty body for 204.
#pragma once

#include <nlohmann/json.hpp>

#include "base/headers.h"
#include "base/wiped.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

struct Request {
  std::string method;                // "GET", "POST", ...
  std::string path = "/";            // without the query; never percent-decoded
  std::optional<std::string> query;  // the raw text after '?'
  Headers headers;
  WipedString body;  // the whole body, already read; may hold a password, so it is moved on
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

// A JSON body written compactly; objects keep nlohmann's sorted key order.
Reply json_response(int status, const nlohmann::json& value);
// {"error": message}
Reply json_error(int status, std::string_view message);
// 405 {"error": "method not allowed"}
Reply method_not_allowed();
// No headers, no body.
Reply empty_response(int status);
// content-type text/plain; charset=utf-8
Reply text_response(int status, std::string_view message);

// The request body as JSON; a body that is not JSON reads as an object without members.
nlohmann::json body_json(std::string_view body);

// The decoded value of the first pair named exactly "u" of a form-encoded query ('+' is a
// space, percent escapes decoded); a pair without '=' gives the empty text.
std::optional<std::string> query_u(const std::optional<std::string>& query);

// Decodes one form-encoded component.
std::string form_decode(std::string_view text);

// The characters of text in order without control characters (0-31, 127-159), stopping after
// limit kept characters.
std::string clean_log_message(std::string_view text, std::size_t limit);

}  // namespace orvanta
