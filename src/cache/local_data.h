// The local-data side of a proxied API reply, as far as the listing cache and the previews go:
// which cache operation the reply starts. Decided on the request's task (JSON parsing only);
// the operation itself runs on the blocking pool.
#pragma once

#include <string>

#include "proxy/observers.h"

namespace orvanta {

struct LocalDataAction {
  enum class Kind {
    none,
    set_owner,     // /api/me 200 with a user id: `text` is the id
    forget_owner,  // /api/login, any status: no owner until the next /api/me; previews close
    sign_out,      // /api/me 401, /api/logout: wipe the cache; previews close
    write,         // a cacheable listing, GET 200: `text` is the cache key
    remove,        // a cacheable listing answered 403, 404 or 410: `text` is the cache key
  };
  Kind kind = Kind::none;
  std::string text;
  bool operator==(const LocalDataAction&) const = default;
};

LocalDataAction local_data_action(const ApiReplyEvent& event);

}  // namespace orvanta
