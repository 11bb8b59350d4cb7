// The app scheme's entry into the engine: each request becomes one task on the run time that
// runs the router and hands the reply to the responder. The shell calls handle_scheme_request
// from its main thread; the responder is called once, on a run-time thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "lib/app.h"
#include "base/replies.h"

namespace orvanta {

using Responder = std::function<void(Reply)>;

// Starts scheme_request_task and returns at once. Needs app.runtime.
void handle_scheme_request(App& app, Request request, Responder responder);

// Awaits route_request and hands its reply to the responder.
boost::asio::awaitable<void> scheme_request_task(App& app, Request request, Responder responder);

}  // namespace orvanta
