// The signed-in session end to end, through route_request and the API proxy against the TLS
// fake: a sign-in saved to the secret store, a restart that starts locked and restores it, and
// a sign-out after which no cookie goes to the service.
#include <gtest/gtest.h>

#include "fakes/memory_key_store.h"
#include "fakes/service_fixture.h"
#include "lib/setup.h"

namespace orvanta::testing {
namespace {

// One run of the app over a shared configuration folder and secret store.
struct AppRun {
  AppRun(ServiceFixture& fixture, const TempDir& config, MemoryKeyStores& stores) {
    t.app.upstream = fixture.upstream(t.clock);
    const Url& base = t.app.upstream.base;
    t.app.session = std::make_shared<Session>(base, config.path(), t.app.upstream.cookie_jar,
                                              session_key_store(stores, base), t.clock);
    // The session side as the setup step wires it, but awaited here instead of posted, so
    // the test can read its effect as soon as the reply is back.
    t.app.api_observers.session = [session = t.app.session](const ApiReplyEvent& e) {
      session->observe_api_response(e.path, e.status);
    };
    t.app.sign_out_steps = default_sign_out_steps(t.app);
    lock_at_start(*t.app.lock, false, t.app.session->restore_pending());
  }
  Reply get(std::string path) { return t.route("GET", std::move(path)); }

  TestApp t;
};

TEST(SignedInSession, SurvivesARestartAndEndsWithSignOut) {
  ServiceFixture fixture;
  TempDir config;
  MemoryKeyStores stores;
  const std::string email(FakeService::kDefaultEmail);
  const std::string password(FakeService::kDefaultPassword);

  {
    AppRun first(fixture, config, stores);
    EXPECT_FALSE(first.t.app.lock->locked.load());
    Request login{
        .method = "POST",
        .path = "/api/login",
        .headers = {{"content-type", "application/x-www-form-urlencoded"}},
        .body = WipedString("identifier=" + encode_component(email) + "&password=" + password)};
    ASSERT_EQ(first.t.route(std::move(login)).status, 200);
    EXPECT_EQ(first.get("/api/me").status, 200);
    EXPECT_EQ(stores.size(), 1u);  // the cookie header went to the secret store
  }

  AppRun second(fixture, config, stores);
  EXPECT_TRUE(second.t.app.lock->locked.load());  // a saved session: unlock first
  EXPECT_EQ(second.get("/api/me").status, 423);
  // What the unlock does after the owner's authentication.
  ASSERT_TRUE(second.t.app.session->restore_session());
  second.t.app.lock->locked = false;
  EXPECT_EQ(second.get("/api/me").status, 200);

  EXPECT_EQ(second.t.route("POST", "/__forget").status, 204);
  EXPECT_EQ(stores.size(), 0u);
  fixture.service.clear_requests();
  EXPECT_EQ(second.get("/api/me").status, 401);
  const auto sent = fixture.service.requests(Endpoint::api, "/api/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("cookie").has_value());
}

}  // namespace
}  // namespace orvanta::testing
