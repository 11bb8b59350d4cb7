/*
 * Forwards a page's /api/ request to the service and builds the page's reply. handle_api_proxy
 * joins the page's path and query onto the base URL and refuses paths that leave the base origin
 * or /api, and admin console paths. Otherwise forward builds the outgoing request with
 * outgoing_request, sends it on the API client and turns the response into a page reply with
 * page_reply. Every reply, refused or forwarded, gets the page protections and goes to the three
 * observers through tell. A request left with no reply becomes server_unreachable's 502.
 */
#include "proxy/proxy.h"

#include <fmt/format.h>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "http/client.h"
#include "proxy/api_request.h"
#include "proxy/url_checks.h"

namespace orvanta {
namespace {

// Whole milliseconds on the monotonic clock, truncated: 1.9 ms counts as 1.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The outgoing request: the page's method, headers (less those never forwarded) and body, then
// the client header. The cookie store adds the session when the client sends it.
// The body is moved on, never copied: it may hold a password.
Result<http::Request> outgoing_request(const Upstream& up, const Url& target, Request& request) {
  // Checked first, so an invalid method returns while the body is still in the page's request.
  if (!http::is_valid_method(request.method)) return fail("invalid HTTP method");
  http::Request out;
  out.method = request.method;
  out.url = target.text();
  // Names are matched in any case; the kept headers stay in the page's order, duplicates included.
  for (const auto& [name, value] : request.headers) {
    if (!api_request_header_dropped(name)) out.headers.emplace_back(name, value);
  }
  if (!request.body.empty()) out.body = std::move(request.body);
  return with_client_header(up, std::move(out));
}

// The page's reply: the service's status, headers less those never returned (location made
// local) and body.
Reply page_reply(const Url& base, http::Response response) {
  Reply reply;
  reply.status = response.status;
  for (auto& [name, value] : response.headers) {
    if (api_reply_header_dropped(name) || !proxied_reply_header_kept(name, value)) continue;
    if (ascii_iequals(name, "location")) value = local_location(value, base);
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  reply.body = std::move(response.body);
  return reply;
}

// The service's reply, or why there is none.
boost::asio::awaitable<Result<Reply>> forward(const Upstream& up, const Url& target,
                                              Request& request) {
  Result<http::Request> out = outgoing_request(up, target, request);
  // Build errors keep their text; handle_api_proxy turns any failure here into a 502.
  if (!out) co_return fail(out.error());
  // A local owning copy keeps the client alive for the whole co_await.
  const std::shared_ptr<http::HttpClient> client = up.api_client;
  if (!client) co_return fail("no HTTP client");
  Result<http::Response> response = co_await client->send(std::move(*out));
  if (!response) co_return fail(response.error());
  co_return page_reply(up.base, std::move(*response));
}

// An observer that throws must not cost the page its reply, nor the observers after it their
// turn.
void tell(const std::function<void(const ApiReplyEvent&)>& observer, std::string_view side,
          const ApiReplyEvent& event) {
  if (!observer) return;
  // The label, such as "session observer", names the guarded call.
  const std::string name = std::string(side) + " observer";
  guarded(
      name, [&] { observer(event); }, log::Target::proxy);
}

}  // namespace

std::string local_location(std::string_view value, const Url& base) {
  const std::string unchanged(value);
  if (!is_visible_ascii(value)) return unchanged;
  const Result<Url> resolved = resolve_url(base, value);
  if (!resolved || !resolved->same_origin(base)) return unchanged;
  std::string local = resolved->path;
  if (resolved->query) local += "?" + *resolved->query;
  // The rebuilt path and query must still be a valid header value; if not, the service's own value
  // goes back.
  if (!http::is_valid_header("location", local)) return unchanged;
  return local;
}

boost::asio::awaitable<Reply> handle_api_proxy(const ProxyContext& app, Request request) {
  const auto start = std::chrono::steady_clock::now();
  const Upstream& up = app.upstream;

  // An empty path becomes "/", which resolves to the base's root and then fails stays_under_api
  // with a 400.
  std::string path_and_query = request.path.empty() ? "/" : request.path;
  if (request.query) path_and_query += "?" + *request.query;

  std::optional<Reply> reply;
  std::string error;
  std::uint64_t generation = 0;
  // Resolved like a relative URL, so a page path such as "//other/x" names another host; the
  // origin check below refuses it.
  const Result<Url> target = resolve_url(up.base, path_and_query);
  // A target that cannot be parsed leaves reply empty and takes the 502 path below.
  if (!target) {
    error = target.error();
  } else if (!target->same_origin(up.base) || !stays_under_api(target->path)) {
    reply = text_response(400, "bad path");
  } else if (is_admin_path(target->path)) {
    // /API/Admin or /api/%61dmin fold to api, admin and are refused without reaching the service.
    reply = json_error(403, kAdminRefusal);
  } else {
    // Read just before forwarding; replies refused above keep generation 0.
    generation = app.api_observers.generation ? app.api_observers.generation() : 0;
    Result<Reply> forwarded = co_await forward(up, *target, request);
    if (forwarded) {
      reply = std::move(*forwarded);
    } else {
      error = forwarded.error();
    }
  }

  // Timed from entry, so the figure covers the whole round trip or the failure.
  const long long ms = elapsed_ms(start);
  if (!reply) {
    log::info(log::Target::root, "{} {} -> failed after {} ms", request.method, request.path, ms);
    // Only the path is logged, never the query.
    log::warn(log::Target::proxy, "{}: {}", request.path, error);
    co_return server_unreachable(error);
  }
  protect_page(*reply);

  // The event's views point into request and reply, so both stay in place until the last observer
  // returns; reply is moved only afterwards.
  const ApiReplyEvent event{request.method, request.path, request.query,
                            reply->status,  reply->body,  generation};
  tell(app.api_observers.local_data, "local-data", event);
  log::info(log::Target::root, "{} {} -> {} in {} ms ({} bytes)", request.method, request.path,
            reply->status, ms, reply->body.size());
  tell(app.api_observers.session, "session", event);
  tell(app.api_observers.device, "device", event);
  co_return std::move(*reply);
}

Reply server_unreachable(std::string_view error) {
  // The transport's error text reaches the page as given, inside the 502 body.
  Reply reply =
      text_response(502, fmt::format("Orvanta Desktop could not reach the server: {}", error));
  protect_page(reply);
  return reply;
}

bool proxied_reply_header_kept(std::string_view name, std::string_view value) {
  // An upstream x-content-type-options in any case is refused, so the reply never carries two once
  // protect_page adds its own.
  return http::is_valid_header(name, value) && !ascii_iequals(name, "x-content-type-options");
}

void protect_page(Reply& reply) {
  // Appended to the headers already there; a second call would add both headers again.
  reply.headers.emplace_back("x-content-type-options", "nosniff");
  reply.headers.emplace_back("content-security-policy", "sandbox");
}

}  // namespace orvanta
