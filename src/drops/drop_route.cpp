#include "drops/drop_route.h"

#include <cstddef>

#include "assets/pages.h"

namespace orvanta {
namespace {

bool names_dropped_items(const Request& request) {
  const nlohmann::json body = body_json(request.body);
  if (!body.is_object()) return false;
  const auto it = body.find("names");
  if (it == body.end() || !it->is_array()) return false;
  std::size_t names = 0;
  for (const auto& n : *it) names += n.is_string() ? 1 : 0;
  return names >= 1 && names <= 1000;
}

}  // namespace

Reply handle_drop(const Request& request) {
  if (!names_dropped_items(request)) return json_error(400, "no dropped items named");
  return not_found();
}

}  // namespace orvanta
