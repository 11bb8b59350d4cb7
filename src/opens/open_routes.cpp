#include "opens/open_routes.h"

#include "assets/pages.h"
#include "base/ids.h"

namespace orvanta {

bool is_checkin_path(std::string_view path) {
  return path.size() >= 16 && path.starts_with("/__open/") && path.ends_with("/checkin");
}

Reply handle_checkin(const Request& request) {
  const std::string_view path = request.path;
  if (path.size() != 48 || !is_hex_id(path.substr(8, 32))) {
    return json_error(400, "bad session id");
  }
  return not_found();
}

}  // namespace orvanta
