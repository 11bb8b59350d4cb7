/*
 * Refuses /__ and /api/ requests whose Origin differs from the page origin or whose Sec-Fetch-Site
 * is cross-site. Other paths, and requests with neither header, pass.
 */
#include "lib/request_origin.h"

#include "base/text.h"

namespace orvanta {

std::optional<Reply> refuse_other_origins(std::string_view own_origin, const Request& request) {
  if (!request.path.starts_with("/__") && !request.path.starts_with("/api/")) return std::nullopt;
  bool foreign = false;
  for (const auto& [name, value] : request.headers) {
    // Any one offending header is enough to refuse, for example an Origin of "null".
    if (ascii_iequals(name, "origin")) foreign |= trim_ascii(value) != own_origin;
    if (ascii_iequals(name, "sec-fetch-site"))
      foreign |= ascii_iequals(trim_ascii(value), "cross-site");
  }
  if (!foreign) return std::nullopt;
  return json_error(403, "requests from other origins are refused");
}

}  // namespace orvanta
