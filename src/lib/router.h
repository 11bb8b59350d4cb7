// The scheme router: every request to orvanta://localhost/ is one task that runs
// route_request. In order: transfer counting, /__unlock and /__forget, the lock gate, then the
// route table. Requests run concurrently; the router keeps no state between them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "lib/app.h"
#include "base/replies.h"

namespace orvanta {

// Paths whose requests count as transfer activity.
bool is_transfer_path(std::string_view path);

// Answers every request; never fails.
boost::asio::awaitable<Reply> route_request(App& app, Request request);

// Runs each sign-out step in order, whatever the one before it did.
void sign_out_cleanup(const std::vector<SignOutStep>& steps);

}  // namespace orvanta
