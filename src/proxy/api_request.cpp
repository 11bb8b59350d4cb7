#include "proxy/api_request.h"

#include <chrono>

#include "base/log.h"

namespace orvanta {

Result<Url> api_target(const Url& base, std::string_view path) {
  Result<Url> target = resolve_url(base, path);
  if (!target) return target;
  if (!target->same_origin(base)) return fail("bad path");
  return target;
}

Result<http::Request> with_client_header(const Upstream& up, Result<http::Request> request) {
  if (request) request->headers.emplace_back(std::string(kClientHeaderName), up.client_header);
  return request;
}

Result<http::Request> api_request(const Upstream& up, std::string_view method,
                                  std::string_view path) {
  Result<Url> target = api_target(up.base, path);
  if (!target) return fail(target.error());
  if (!http::is_valid_method(method)) return fail("invalid HTTP method");
  http::Request request;
  request.method = std::string(method);
  request.url = target->text();
  request.low_speed = http::kApiLowSpeed;
  return with_client_header(up, std::move(request));
}

JobSession job_session(const Upstream& up, const Account* account) {
  JobSession session;
  // The ticket first: a sign-out in between ends the job rather than leave it a stale session.
  if (account != nullptr) session.ticket = account->ticket();
  std::optional<WipedString> cookie;
  if (up.cookie_jar) cookie = up.cookie_jar->cookie_header(up.base);
  session.cookie = std::make_shared<const WipedString>(std::move(cookie).value_or(WipedString()));
  return session;
}

Result<http::Request> job_request(const Upstream& up, const Account* account,
                                  const JobSession& session, std::string_view method,
                                  std::string_view path, JobCall call) {
  if (account != nullptr) {
    const bool allowed = call == JobCall::clean_up ? account->may_clean_up(session.ticket)
                                                   : account->current(session.ticket);
    if (!allowed) return fail(std::string(kSignedOut));
  }
  Result<http::Request> request = api_request(up, method, path);
  // A session never taken (a job's task run alone, in tests) goes with the store's, as the
  // page's requests do; every job the routes start has taken one, empty when there was none.
  if (request && session.cookie) request->cookie = *session.cookie;
  return request;
}

boost::asio::awaitable<void> warm_up_server(Upstream up) {
  // Milliseconds for the log line only; nothing waits on this clock.
  const auto start = std::chrono::steady_clock::now();
  http::Request request;
  request.method = "HEAD";
  request.url = up.base.text();
  request.low_speed = http::kApiLowSpeed;
  Result<http::Response> reply = co_await up.api_client->send(std::move(request));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (reply) {
    log::info(log::Target::proxy, "server connection ready ({}) in {} ms", reply->version, ms);
  } else {
    log::info(log::Target::proxy, "server warm-up failed: {}", reply.error());
  }
}

}  // namespace orvanta
