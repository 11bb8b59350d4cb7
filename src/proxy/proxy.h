// The /api/ proxy: every service call of a page goes through here to the service, with the API
// client (whose cookie store holds the session) and the client header. The page never sees or
// sets a cookie; the host sees every reply and hands it to the API observers.
//
// Runs on the request's task; any number of requests run at once over the API client's pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/replies.h"
#include "http/url.h"
#include "proxy/observers.h"
#include "proxy/upstream.h"

namespace orvanta {

// What the proxies read of the application: the upstream and the reply observers. The router
// passes the application's own, which outlive every request.
struct ProxyContext {
  const Upstream& upstream;
  const ApiObservers& api_observers;
};

inline constexpr std::string_view kAdminRefusal =
    "Admin consoles are on the Orvanta website, not in the app.";

// The location value to give the page: a URL on the base's origin becomes its path and query,
// so that the service's own redirects stay inside the app; anything else (another origin, a
// value that does not resolve, bytes outside tab and visible ASCII) is kept as it is.
std::string local_location(std::string_view value, const Url& base);

// Answers a page's request under /api/: the service's reply less the hop-by-hop and cookie
// headers, or 400 "bad path" / 403 admin refusal / 502 when the service cannot be reached.
// Every reply but the 502 is logged and handed to app.api_observers in order: local data,
// (the log line), session, device.
// The request's body is moved into the outgoing request, never copied.
boost::asio::awaitable<Reply> handle_api_proxy(const ProxyContext& app, Request request);

// Both proxies' answer when the server cannot be reached: 502 with the transport's error text.
Reply server_unreachable(std::string_view error);

// Whether a service or storage reply header may reach the page: a token name and a value
// without control bytes other than tab. The page protections below are the proxy's own.
bool proxied_reply_header_kept(std::string_view name, std::string_view value);

// Every proxied reply is data for a page, never a document: nosniff and a sandbox policy, so
// an upstream text/html reply cannot run with the app's privileges.
void protect_page(Reply& reply);

}  // namespace orvanta
