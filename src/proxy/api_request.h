// The one way the host's own code calls the service: a request to a path under the service base
// URL, refused when the path leads to another origin, carrying the client header. The session
// cookie is not added here: the API client takes it from the shared cookie store when it sends,
// and stores the cookies of the reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/client.h"
#include "http/url.h"
#include "base/result.h"
#include "proxy/upstream.h"

namespace orvanta {

// base joined with path (and query) by the URL rules; "bad path" when the result's origin
// (scheme, host and port) is not the base's, the parser's error text when it cannot be joined.
Result<Url> api_target(const Url& base, std::string_view path);

// A request for method and path on the service, with x-orvanta-client. Callers add their body
// and send it with up.api_client. No whole-request time limit, but a connection that stalls
// (kApiLowSpeed: under 1 byte/s for 300 s) fails the call.
Result<http::Request> api_request(const Upstream& up, std::string_view method,
                                  std::string_view path);

// Adds x-orvanta-client to a request; a request already in error is passed on as it is.
Result<http::Request> with_client_header(const Upstream& up, Result<http::Request> request);

// Opens the API client's first connection at start-up: one HEAD of the base URL (without the
// client header), logged with the reply's HTTP version and the time it took. No retry.
boost::asio::awaitable<void> warm_up_server(Upstream up);

}  // namespace orvanta
