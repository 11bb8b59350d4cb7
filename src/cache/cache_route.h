// GET /__cache?u={request}: the cached listing of one of the page's API requests. The router
// has checked the method.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/replies.h"
#include "base/runtime.h"
#include "cache/disk_cache.h"

namespace orvanta {

// 400 "not a cached listing" when u is missing or names no cacheable listing; 200 with the
// stored body (no-store) when an entry decrypts; else 404 with an empty body. The read runs on
// the blocking pool.
boost::asio::awaitable<Reply> handle_cache(std::shared_ptr<DiskCache> cache, Runtime* runtime,
                                           const Request& request);

}  // namespace orvanta
