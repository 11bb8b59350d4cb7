/*
 * Runs the periodic session check: each pass, unless the app lock is held, sends GET /api/me and
 * sorts the reply into an outcome. A 401 ends the sign-in and forgets the session on the blocking
 * pool; the pass then wipes the listing cache and sends the main window to "/". Any other status
 * goes to the session's reply observer.
 */
#include "session/session_check.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "local/main_window.h"
#include "proxy/api_request.h"

namespace orvanta {

std::string_view outcome_name(SessionCheckOutcome outcome) {
  switch (outcome) {
    case SessionCheckOutcome::NoSession:
      return "NoSession";
    case SessionCheckOutcome::Authorized:
      return "Authorized";
    case SessionCheckOutcome::SignedOut:
      return "SignedOut";
    case SessionCheckOutcome::Unreachable:
      return "Unreachable";
  }
  // Reached only for a value outside the four enumerators, which then reads as Unreachable.
  return "Unreachable";
}

asio::awaitable<SessionCheckOutcome> check_session(const SessionCheckContext& app) {
  const std::shared_ptr<Session> session = app.session;
  // Checked before the client, so with no usable cookie (absent, or holding a disallowed byte) the
  // outcome is NoSession and nothing is sent.
  if (!session || !session->api_cookie_header()) co_return SessionCheckOutcome::NoSession;
  if (!app.upstream.api_client) co_return SessionCheckOutcome::Unreachable;

  Result<http::Request> request = api_request(app.upstream, "GET", "/api/me");
  if (!request) co_return SessionCheckOutcome::Unreachable;
  Result<http::Response> reply = co_await app.upstream.api_client->send(std::move(*request));
  if (!reply) co_return SessionCheckOutcome::Unreachable;

  const int status = reply->status;
  if (status == 401) {
    if (app.end_sign_in) app.end_sign_in();
    // The lambda holds its own shared_ptr copy, so the session stays alive on the blocking pool
    // while forget_session does its secret-store and file work.
    auto forget = [session] { session->forget_session(); };
    co_await run_blocking(*app.runtime, forget);
    log::info(log::Target::session, "server no longer accepts this session; signed out");
    co_return SessionCheckOutcome::SignedOut;
  }
  // Every status but 401, including 5xx, counts as Authorized here.
  auto observe = [session, status] { session->observe_api_response("/api/me", status); };
  co_await run_blocking(*app.runtime, observe);
  co_return SessionCheckOutcome::Authorized;
}

asio::awaitable<void> session_check_pass(const SessionCheckContext& app) {
  if (app.lock->locked.load()) co_return;
  const SessionCheckOutcome outcome = co_await check_session(app);
  if (outcome != SessionCheckOutcome::SignedOut) co_return;
  auto clear = [wipe = app.clear_listing_cache] {
    if (wipe) wipe();
  };
  co_await run_blocking(*app.runtime, clear);
  if (app.platform != nullptr) navigate_main_window(*app.platform, "/");
}

asio::awaitable<void> session_check_loop(SessionCheckContext app, CheckSleep sleep) {
  for (;;) {
    if (sleep) {
      if (!co_await sleep(kSessionCheckPeriod)) co_return;
    } else {
      // The first pass comes one full period after the loop starts, not at once.
      asio::steady_timer timer(co_await asio::this_coro::executor, kSessionCheckPeriod);
      co_await timer.async_wait(asio::use_awaitable);
    }
    try {
      // Only a pass's exceptions are caught; one thrown by the wait ends the loop.
      co_await session_check_pass(app);
    } catch (const std::exception& e) {
      log::warn(log::Target::session, "session check failed: {}", e.what());
    }
  }
}

}  // namespace orvanta
