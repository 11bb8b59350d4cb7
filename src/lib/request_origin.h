// Refuses the host's routes to pages of other origins: any page the web view shows, or a site
// in another browser that reaches a test server, must not drive /__ routes or the /api/ proxy
// with the session. Requests without an Origin (navigations, same-origin GETs) pass.
#pragma once

#include <optional>
#include <string_view>

#include "base/replies.h"

namespace orvanta {

// 403 for a /__ or /api/ request whose Origin is not own_origin (an opaque "null" included)
// or whose Sec-Fetch-Site is "cross-site"; nothing when the request may go on.
std::optional<Reply> refuse_other_origins(std::string_view own_origin, const Request& request);

}  // namespace orvanta
