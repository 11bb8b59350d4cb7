/*
 * Maps one proxied API reply to a cache action. /api/me, /api/login and /api/logout drive the
 * owner and the wipes, and replies for cacheable listings become writes or removals according to
 * their status.
 */
#include "cache/local_data.h"

#include "base/json.h"
#include "cache/listing_key.h"

namespace orvanta {

LocalDataAction local_data_action(const ApiReplyEvent& event) {
  using Kind = LocalDataAction::Kind;
  if (event.path == "/api/me") {
    if (event.status == 401) return {Kind::sign_out, {}};
    if (event.status == 200) {
      const nlohmann::json body = json_or_null(event.body);
      const auto user = body.is_object() ? body.find("user") : body.end();
      if (user != body.end() && user->is_object()) {
        const auto id = user->find("id");
        if (id != user->end() && id->is_string()) return {Kind::set_owner, id->get<std::string>()};
      }
      // A 200 /api/me whose body lacks a string user.id changes nothing.
      return {};
    }
  }
  if (event.path == "/api/login") return {Kind::forget_owner, {}};
  if (event.path == "/api/logout") return {Kind::sign_out, {}};
  // A /api/me with any other status stops here rather than being tested as a listing.
  if (event.path == "/api/me") return {};

  std::string path_and_query(event.path);
  if (event.query) path_and_query += "?" + *event.query;
  std::optional<std::string> key = cacheable_listing(path_and_query);
  if (!key) return {};
  // These statuses remove the entry whatever the method. A write needs GET with 200, so POST 200
  // or GET 500 does nothing.
  if (event.status == 403 || event.status == 404 || event.status == 410) {
    return {Kind::remove, std::move(*key)};
  }
  if (event.method == "GET" && event.status == 200) return {Kind::write, std::move(*key)};
  return {};
}

}  // namespace orvanta
