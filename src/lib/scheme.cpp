/*
 * Runs each scheme request as its own detached coroutine on the runtime executor. The task awaits
 * the router, then hands the reply to the responder.
 */
#include "lib/scheme.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.h"
#include "lib/router.h"

namespace orvanta {

asio::awaitable<void> scheme_request_task(App& app, Request request, Responder responder) {
  Reply reply = co_await route_request(app, std::move(request));
  // route_request turns exceptions into a 500 reply, so the responder gets a reply even when a
  // handler throws.
  responder(std::move(reply));
}

void handle_scheme_request(App& app, Request request, Responder responder) {
  asio::co_spawn(app.runtime->executor(),
                 scheme_request_task(app, std::move(request), std::move(responder)),
                 asio::detached);
}

}  // namespace orvanta
