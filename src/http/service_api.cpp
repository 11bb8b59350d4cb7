/*
 * Shared pieces of service API calls: the JSON request body, the refusal text of a reply, and
 * which outcomes count as server failures.
 */
#include "http/service_api.h"

#include "base/json.h"

namespace orvanta::http {

void set_json_body(Request& request, const nlohmann::json& body) {
  request.headers.emplace_back("content-type", "application/json");
  std::string text = body.dump();
  request.body = WipedString(std::string_view(text));
  secure_zero(text.data(), text.size());  // the body may carry a key or a password
}

std::optional<std::string> refusal_text(std::string_view body) {
  const nlohmann::json value = json_or_null(body);
  if (!value.is_object()) return std::nullopt;
  // Order matters: an object with both keys gives its error text, and a non-string value is
  // skipped, so {"error":1,"detail":"x"} gives "x".
  for (const char* key : {"error", "detail"}) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool is_server_failure(const Result<Response>& reply) {
  // A missing reply counts as a failure, and so does any status from 500 to 599; 4xx and all other
  // statuses give false.
  return !reply || (reply->status >= 500 && reply->status <= 599);
}

}  // namespace orvanta::http
