// What every call to the service's API shares. Paths begin with "/api/" under the base URL; the
// host sends JSON (the pages send form data); replies are JSON except file bodies; a refusal is
// a JSON object whose `error` (or `detail`) text is shown to the person as it comes. Each call
// is made by the module that needs it, through api_request (src/proxy/api_request.h).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace orvanta::http {

inline constexpr std::string_view kApiPrefix = "/api/";

// The statuses callers act on.
inline constexpr int kSignedOut = 401;
inline constexpr int kRefused = 403;  // refused, or access ended
inline constexpr int kGone = 404;
inline constexpr int kConflict = 409;  // a name conflict or a check-out held elsewhere
inline constexpr int kTooLarge = 413;
inline constexpr int kTooManyTries = 429;

// The body the host sends: compact JSON with content-type application/json.
void set_json_body(Request& request, const nlohmann::json& body);

// The `error` text of a refusal, else its `detail` text; nothing when the body is not a JSON
// object with either as a string.
std::optional<std::string> refusal_text(std::string_view body);

// No answer at all, or a 5xx: the outcomes that callers may retry where they say so.
bool is_server_failure(const Result<Response>& reply);

}  // namespace orvanta::http
