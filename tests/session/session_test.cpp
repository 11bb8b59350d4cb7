/*
 * Tests how a `Session` saves, forgets and restores the session cookie. The fixture builds it over
 * a temporary config folder, an in-memory key store, a shared cookie jar and a manual clock.
 * `make()` rebuilds the session the way start-up does, so tests write the saved cookie and
 * `prefs.json` first and then call it. The session reacts to proxied API replies. Sign-in replies
 * save at once, other 2xx replies save when nothing is saved yet or 600 seconds have passed, and a
 * 401 from `/api/me` or any `/api/logout` reply forgets the session. Saving also sets
 * `session_saved` in the prefs, and forgetting clears it.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/manual_clock.h"
#include "fakes/memory_key_store.h"
#include "fakes/temp_dir.h"

namespace orvanta {
namespace {

// The account is the bare host because the base uses the default port.
const KeychainItem kItem{"com.orvanta.desktop.session", "files.orvanta.test"};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { make(); }

  // A session as start-up makes it, over the same folder, store and cookie store.
  void make() {
    session =
        std::make_unique<Session>(base, config.path(), jar, session_key_store(stores, base), clock);
  }
  void sign_in(std::string_view set_cookie = "orv_session=abc; Path=/; Secure; HttpOnly") {
    jar->set_cookie(base, set_cookie);
  }
  // Returns "" when the jar has no cookie for the base.
  std::string header() {
    auto h = jar->cookie_header(base);
    return h ? std::string(h->view()) : std::string();
  }
  bool saved_flag() { return session->prefs().snapshot().session_saved; }

  testing::ManualClock clock;
  testing::TempDir config;
  testing::MemoryKeyStores stores;
  const Url base = *parse_url("https://files.orvanta.test");
  std::shared_ptr<http::CookieJar> jar = std::make_shared<http::CookieJar>(clock);
  std::unique_ptr<Session> session;
};

enum class Effect { saved, forgotten, nothing };

// Every row starts with an earlier saved copy, one cookie in the jar and a fresh session. A 2xx
// reply saves because this session has not saved yet. Failures other than the two forgetting cases
// change nothing.
TEST(SessionObserver, ReactionsToProxiedReplies) {
  struct Case {
    std::string path;
    int status;
    Effect effect;
  };
  const std::vector<Case> cases = {
      {"/api/login", 200, Effect::saved},
      {"/api/account/mfa/verify", 204, Effect::saved},
      {"/api/account/mfa/challenge", 200, Effect::saved},
      {"/api/me", 200, Effect::saved},  // the first 2xx saves: nothing saved yet
      {"/api/tree", 200, Effect::saved},
      {"/api/login", 401, Effect::nothing},
      {"/api/tree", 500, Effect::nothing},
      {"/api/me", 503, Effect::nothing},
      {"/api/me", 401, Effect::forgotten},
      {"/api/logout", 200, Effect::forgotten},
      {"/api/logout", 500, Effect::forgotten},  // even when the service answers an error
  };
  const Url base = *parse_url("https://files.orvanta.test");
  for (const Case& c : cases) {
    testing::ManualClock clock;
    testing::TempDir config;
    testing::MemoryKeyStores stores;
    stores.put(kItem, "orv_session=earlier");
    auto jar = std::make_shared<http::CookieJar>(clock);
    Session session(base, config.path(), jar, session_key_store(stores, base), clock);
    jar->set_cookie(base, "orv_session=abc; Path=/; Secure; HttpOnly");

    session.observe_api_response(c.path, c.status);
    const std::string label = c.path + " " + std::to_string(c.status);
    switch (c.effect) {
      case Effect::saved:
        // Only name=value is saved; the cookie's attributes are dropped.
        EXPECT_EQ(stores.get(kItem), "orv_session=abc") << label;
        EXPECT_TRUE(session.prefs().snapshot().session_saved) << label;
        break;
      case Effect::forgotten:
        EXPECT_FALSE(stores.get(kItem)) << label;
        EXPECT_EQ(jar->size(), 0u) << label;
        EXPECT_FALSE(session.prefs().snapshot().session_saved) << label;
        break;
      case Effect::nothing:
        EXPECT_EQ(stores.get(kItem), "orv_session=earlier") << label;
        EXPECT_EQ(jar->size(), 1u) << label;
        break;
    }
  }
}

// When there is nothing to forget, a 401 neither logs nor creates the settings file.
TEST_F(SessionTest, UnauthorisedMeWithNothingToForgetChangesNothing) {
  testing::LogCapture log;
  session->observe_api_response("/api/me", 401);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(config / "prefs.json"));  // not even the settings file
}

// After the save at time 0, a reply at 599 seconds keeps "abc", and a reply at 600 seconds saves
// "def". A `/api/login` reply saves "ghi" straight away.
TEST_F(SessionTest, ResavesOnlyAfterSixHundredSeconds) {
  sign_in();
  session->observe_api_response("/api/me", 200);
  EXPECT_EQ(stores.get(kItem), "orv_session=abc");
  sign_in("orv_session=def; Path=/; Secure");
  clock.advance(599);
  session->observe_api_response("/api/tree", 200);
  EXPECT_EQ(stores.get(kItem), "orv_session=abc");
  clock.advance(1);
  session->observe_api_response("/api/tree", 200);
  EXPECT_EQ(stores.get(kItem), "orv_session=def");
  sign_in("orv_session=ghi; Path=/; Secure");
  session->observe_api_response("/api/login", 200);  // always at once
  EXPECT_EQ(stores.get(kItem), "orv_session=ghi");
}

// The cookie scoped with Domain and the one on the narrower `/api/me` path are expired along with
// the rest.
TEST_F(SessionTest, ForgetExpiresEveryCookieOfTheHost) {
  sign_in();
  sign_in("scoped=1; Domain=orvanta.test; Path=/api; Secure");
  sign_in("narrow=2; Path=/api/me");
  sign_in("bin=\xc3\xa9; Path=/");             // a byte the header may not carry
  EXPECT_FALSE(session->api_cookie_header());  // so it reads as no cookie
  session->save_session();
  EXPECT_FALSE(stores.get(kItem));  // and nothing is saved

  session->forget_session();
  EXPECT_EQ(jar->size(), 0u);
  EXPECT_FALSE(jar->cookie_header(*parse_url("https://files.orvanta.test/api/me")));
}

TEST_F(SessionTest, RestoreOnceWithPathAndSecure) {
  // "flag" has no '=' and is dropped on restore. The restored cookies are Secure with path "/".
  stores.put(kItem, "orv_session=abc; flag; theme=dark");
  testing::write_file(config / "prefs.json", R"({"email":null,"session_saved":true,"ui":{}})");
  make();
  // Pending because the prefs say a session was saved and nothing has been restored yet.
  EXPECT_TRUE(session->restore_pending());
  testing::LogCapture log;
  EXPECT_TRUE(session->restore_session());
  EXPECT_FALSE(session->restore_pending());
  EXPECT_EQ(header(), "orv_session=abc; theme=dark");
  EXPECT_FALSE(jar->cookie_header(*parse_url("http://files.orvanta.test/")));  // Secure
  EXPECT_FALSE(session->restore_session());                                    // at most once
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>{"INFO orvanta_desktop_lib::session: session restored after unlock"});
}

// With the flag set but nothing stored, restore fails, clears the flag and logs a prompt to sign
// in.
TEST_F(SessionTest, RestoreWithNothingStoredClearsTheFlag) {
  testing::write_file(config / "prefs.json", R"({"email":null,"session_saved":true,"ui":{}})");
  make();
  testing::LogCapture log;
  EXPECT_FALSE(session->restore_session());
  EXPECT_FALSE(saved_flag());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "INFO orvanta_desktop_lib::session: no saved session found; sign in"});
}

// `save_fresh_session` overwrites the stored copy and also ends the pending restore, so the new
// cookie is kept.
TEST_F(SessionTest, FreshSignInIsNeverReplacedByAnOlderSavedSession) {
  stores.put(kItem, "orv_session=old");
  testing::write_file(config / "prefs.json", R"({"email":null,"session_saved":true,"ui":{}})");
  make();
  sign_in("orv_session=new; Path=/; Secure");
  session->save_fresh_session();
  EXPECT_FALSE(session->restore_session());
  EXPECT_EQ(header(), "orv_session=new");
  EXPECT_EQ(stores.get(kItem), "orv_session=new");
}

// When saving to the secret store fails, the session logs a warning and leaves the flag false.
// Since nothing has been saved, the next 2xx reply tries again.
TEST_F(SessionTest, FailedSaveWarnsAndKeepsTheSettings) {
  sign_in();
  stores.fail_saves("User interaction is not allowed.");
  testing::LogCapture log;
  session->save_session();
  EXPECT_FALSE(saved_flag());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"WARN orvanta_desktop_lib::session: couldn't save "
                                     "the session to the secret store: User interaction is "
                                     "not allowed."});
  stores.fail_saves(std::nullopt);
  session->observe_api_response("/api/tree", 200);  // the next qualifying reply tries again
  EXPECT_EQ(stores.get(kItem), "orv_session=abc");
}

}  // namespace
}  // namespace orvanta
