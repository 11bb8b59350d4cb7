// The scheme router: every request to orvanta://localhost/ is one task that runs
// route_request. In order: transfer counting, the routes open while locked (/__unlock,
// /__forget), the lock gate, then the route table, whose rows name each route's handler in its
// owning module (router.cpp). Requests run concurrently; the router keeps no state between
// them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/replies.h"
#include "lib/app.h"

namespace orvanta {

// Paths whose requests count as transfer activity.
bool is_transfer_path(std::string_view path);

// Answers every request; never fails.
boost::asio::awaitable<Reply> route_request(App& app, Request request);

}  // namespace orvanta
