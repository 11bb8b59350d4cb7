/*
 * Runs the session check against a fake service through the app's runtime. With no cookie no
 * request is made. A 2xx from `/api/me` is Authorized and refreshes the saved copy, and a 5xx
 * still counts as Authorized. A 401 signs out and loads the sign-in page, and a service that
 * cannot be reached is reported without dropping the cookie. The check loop skips its passes while
 * the app is locked.
 */
#include "session/session_check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/log_capture.h"
#include "fakes/memory_key_store.h"
#include "fakes/service_fixture.h"
#include "fakes/test_app.h"
#include "lib/setup.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using testing::Endpoint;

class SessionCheck : public ::testing::Test {
 protected:
  // The app talks to the fixture's upstream. Its session saves into the in-memory stores so that
  // tests can inspect the saved copy.
  SessionCheck() {
    t.app.upstream = fixture.upstream(t.clock);
    t.app.session = std::make_shared<Session>(
        t.app.upstream.base, t.config_dir.path(), t.app.upstream.cookie_jar,
        session_key_store(stores, t.app.upstream.base), t.clock);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Spawns the coroutine on the test runtime and blocks until it finishes, returning its result.
    return asio::co_spawn(t.runtime.executor(), std::move(task), asio::use_future).get();
  }
  void sign_in() {
    // The fake service issues a cookie pair for its default user, and the pair goes into the jar
    // as if the service had set it.
    const std::string pair = fixture.service.issue_session(fixture.service.default_user().id);
    t.app.upstream.cookie_jar->set_cookie(t.app.upstream.base, pair + "; Path=/; Secure");
  }
  std::size_t me_requests() { return fixture.service.requests(Endpoint::api, "/api/me").size(); }

  testing::ServiceFixture fixture;
  testing::TestApp t;
  testing::MemoryKeyStores stores;
};

TEST_F(SessionCheck, NoCookieMakesNoRequest) {
  EXPECT_EQ(run(check_session(session_check_context(t.app))), SessionCheckOutcome::NoSession);
  EXPECT_EQ(me_requests(), 0u);
}

TEST_F(SessionCheck, AcceptedSessionIsAuthorizedAndRefreshesTheSavedCopy) {
  sign_in();
  EXPECT_EQ(run(check_session(session_check_context(t.app))), SessionCheckOutcome::Authorized);
  EXPECT_EQ(me_requests(), 1u);
  // The saved copy is keyed by host and port, because the fixture's service listens on a port of
  // its own.
  EXPECT_TRUE(
      stores.get({"com.orvanta.desktop.session",
                  t.app.upstream.base.host + ":" + std::to_string(fixture.service.port())}));
  // The service's own header arrived with it.
  const auto logged = fixture.service.requests(Endpoint::api, "/api/me");
  EXPECT_EQ(find_header(logged.back().headers, "x-orvanta-client"), "desktop/1.0.3 (macos)");
}

TEST_F(SessionCheck, ServerErrorIsStillAuthorized) {
  sign_in();
  fixture.service.set_reply("GET", "/api/me", testing::FakeReply{503, {}, "down"});
  const Account::Ticket before = t.app.account->ticket();
  EXPECT_EQ(run(check_session(session_check_context(t.app))), SessionCheckOutcome::Authorized);
  EXPECT_TRUE(t.app.account->current(before));
  EXPECT_TRUE(t.app.session->api_cookie_header());
}

TEST_F(SessionCheck, RejectedSessionSignsOutAndShowsTheSignInPage) {
  sign_in();
  fixture.service.set_reply("GET", "/api/me",
                            testing::FakeReply{401, {}, R"({"error":"not signed in"})"});
  testing::LogCapture log;
  const Account::Ticket before = t.app.account->ticket();
  // Unlike `check_session`, a pass also acts on the outcome: on a 401 it signs out and reloads the
  // window.
  run(session_check_pass(session_check_context(t.app)));
  // The sign-in ends with its jobs, its session known to be closed at the service.
  EXPECT_FALSE(t.app.account->current(before));
  // Both checks on the old ticket fail after the sign-out.
  EXPECT_FALSE(t.app.account->may_clean_up(before));
  EXPECT_FALSE(t.app.session->api_cookie_header());
  EXPECT_TRUE(log.contains("server no longer accepts this session; signed out"));
  EXPECT_EQ(t.windows.window()->loaded(), std::vector<std::string>{"orvanta://localhost/"});
  // Once signed out, the next check finds no cookie and makes no request.
  EXPECT_EQ(run(check_session(session_check_context(t.app))),
            SessionCheckOutcome::NoSession);  // the next pass
}

TEST_F(SessionCheck, UnreachableServiceKeepsTheSession) {
  sign_in();
  // Nothing listens on port 1, so the request fails to connect and the check reports Unreachable.
  // The session here has no key store.
  t.app.upstream = make_upstream(*parse_url("https://127.0.0.1:1"), http::make_curl_client, t.clock,
                                 fixture.transport())
                       .value();
  t.app.upstream.cookie_jar->set_cookie(t.app.upstream.base, "orv_session=x; Path=/");
  t.app.session = std::make_shared<Session>(t.app.upstream.base, t.config_dir.path(),
                                            t.app.upstream.cookie_jar, nullptr, t.clock);
  EXPECT_EQ(run(check_session(session_check_context(t.app))), SessionCheckOutcome::Unreachable);
  EXPECT_TRUE(t.app.session->api_cookie_header());
}

TEST_F(SessionCheck, LoopSkipsPassesWhileLocked) {
  sign_in();
  t.app.lock->locked = true;
  int passes = 0;
  // The loop calls `sleep` before each pass and stops when it returns false. Calls one to three
  // return true and the fourth returns false. The lock is lifted during the third call, so only
  // the third pass reaches `/api/me`.
  CheckSleep sleep = [&](std::chrono::seconds period) -> asio::awaitable<bool> {
    EXPECT_EQ(period, std::chrono::seconds(300));
    if (passes == 2) t.app.lock->locked = false;  // unlocked before the third pass
    co_return ++passes <= 3;
  };
  run(session_check_loop(session_check_context(t.app), sleep));
  EXPECT_EQ(me_requests(), 1u);  // only the pass after the unlock checked
}

}  // namespace
}  // namespace orvanta
