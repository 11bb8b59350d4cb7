// GET /__cache?u={request}: the cached listing of one of the page's API requests. The router
// has checked the method. Nothing is cached yet, so every usable key gets 404.
#pragma once

#include "base/replies.h"

namespace orvanta {

// 400 "not a cached listing" when u is missing or names no cacheable listing, else 404 with
// an empty body.
Reply handle_cache(const Request& request);

}  // namespace orvanta
