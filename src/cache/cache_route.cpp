#include "cache/cache_route.h"

#include "cache/listing_key.h"

namespace orvanta {

Reply handle_cache(const Request& request) {
  if (!cache_key_from_query(request.query)) return json_error(400, "not a cached listing");
  return empty_response(404);
}

}  // namespace orvanta
