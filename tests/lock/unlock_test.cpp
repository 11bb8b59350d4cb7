// /__unlock through route_request against the TLS fake service, with the real key module: the
// device sign-in's outcomes as one table driven by the service's answers and the presence
// check, then the owner's authentication.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "device/device_fixture.h"
#include "device/sign_in_challenge.h"
#include "fakes/bounded_wait.h"
#include "fakes/log_capture.h"
#include "fakes/test_bytes.h"
#include "lib/unlock_route.h"

namespace orvanta::testing {
namespace {

using platform::AuthOutcome;

// Compared byte for byte, em dash included, with the error text the unlock route returns for a 429
// from either device call.
constexpr const char* kTooMany = "Too many tries — wait a minute and try again";
constexpr const char* kUnlockUnreachable =
    "Can't reach Orvanta — check your connection and try again";

// Returns the "error" string of the parsed reply body, or an empty string when the body is not a
// JSON object or has no such key, so rows that expect no error can compare against "".
std::string error_of(const Reply& r) {
  const auto j = json_of(r);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
}

// Same as error_of for the "signin" key, which carries the notice on a 200 answer.
std::string notice_of(const Reply& r) {
  const auto j = json_of(r);
  return j.is_object() && j.contains("signin") ? j["signin"].get<std::string>() : "";
}

// Whether the device record is still stored after the unlock, checked through
// record().has_value().
enum class Key { kept, forgotten };

// One row of the device sign-in table. script changes the fake service or the presence check
// before the unlock, and the remaining fields are what the reply, the lock flag, the stored record
// and the service's request log must show afterwards.
struct Row {
  const char* name;
  std::function<void(DeviceApp&)> script;
  bool saved = false;  // a saved session waits to be restored
  int status;
  std::string text;  // the error, or the notice of a 200
  bool locked_after;
  Key key;
  // Zero means the unlock stopped before posting a sign-in: at the challenge, at its prefix check,
  // at the presence check or at a handle that could not be used.
  std::size_t sign_in_posts;  // POSTs of /api/devices/sign-in
};

// Sets the fake device service's answer for one named call, "challenge" or "sign-in", for the rest
// of the test.
void on(DeviceApp& a, const char* call, DeviceSwitch value) {
  a.service().devices().set_switch(call, value);
}

// From the rows: a 429 on either call gives 401 with kTooMany and stays locked. device_inactive
// and an unusable handle give 200 with the turned-off notice, unlock and forget the record.
// reverify gives 200 with its notice but keeps the record. A 500 gives 503 unless a saved session
// exists, in which case the owner check takes over and answers 204. Every presence outcome other
// than success gives 401 with no sign-in POST, so the presence check runs before the sign-in is
// posted.
TEST(Unlock, DeviceSignInTable) {
  const std::vector<Row> rows = {
      {"signed in", [](DeviceApp&) {}, false, 204, "", false, Key::kept, 1},
      {"429 on the challenge", [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::too_many); },
       false, 401, kTooMany, true, Key::kept, 0},
      {"429 on the sign-in", [](DeviceApp& a) { on(a, "sign-in", DeviceSwitch::too_many); }, false,
       401, kTooMany, true, Key::kept, 1},
      {"device_inactive on the challenge",
       [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::device_inactive); }, false, 200,
       std::string(kTurnedOffNotice), false, Key::forgotten, 0},
      {"device_inactive on the sign-in",
       [](DeviceApp& a) { on(a, "sign-in", DeviceSwitch::device_inactive); }, true, 200,
       std::string(kTurnedOffNotice), false, Key::forgotten, 1},
      {"reverify on the challenge",
       [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::reverify); }, false, 200,
       std::string(kReverifyNotice), false, Key::kept, 0},
      {"reverify on the sign-in", [](DeviceApp& a) { on(a, "sign-in", DeviceSwitch::reverify); },
       false, 200, std::string(kReverifyNotice), false, Key::kept, 1},
      {"another 401 on the sign-in",
       [](DeviceApp& a) { a.service().fault_api("/api/devices/sign-in", Fault{.status = 401}); },
       false, 401, "Couldn't sign in with this computer's device key — try again", true, Key::kept,
       1},
      {"a challenge for someone else",
       [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::wrong_prefix); }, false, 401,
       "Couldn't sign in — try again", true, Key::kept, 0},
      {"500 on the challenge, nothing saved",
       [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::server_error); }, false, 503,
       kUnlockUnreachable, true, Key::kept, 0},
      {"500 on the sign-in, nothing saved",
       [](DeviceApp& a) { on(a, "sign-in", DeviceSwitch::server_error); }, false, 503,
       kUnlockUnreachable, true, Key::kept, 1},
      {"500 on the challenge, a saved session: the owner instead",
       [](DeviceApp& a) { on(a, "challenge", DeviceSwitch::server_error); }, true, 204, "", false,
       Key::kept, 0},
      {"an unusable challenge reply",
       [](DeviceApp& a) {
         // A 200 challenge reply whose challenge_id is a number and which has no other fields is
         // handled like a 500: 503 with the unreachable text, and nothing is posted to sign-in.
         a.service().set_reply("POST", "/api/devices/challenge",
                               FakeReply{200, {}, R"({"challenge_id":1})"});
       },
       false, 503, kUnlockUnreachable, true, Key::kept, 0},
      {"presence cancelled", [](DeviceApp& a) { a.auth.answer(AuthOutcome::cancelled); }, false,
       401, "Unlock was cancelled", true, Key::kept, 0},
      {"presence not matched", [](DeviceApp& a) { a.auth.answer(AuthOutcome::failed); }, false, 401,
       "That password didn't work — try again", true, Key::kept, 0},
      {"presence unavailable", [](DeviceApp& a) { a.auth.answer(AuthOutcome::unavailable); }, false,
       401, "Couldn't use this computer's device key — try again", true, Key::kept, 0},
      {"a handle that is not Base64",
       [](DeviceApp& a) {
         // The row rewrites the stored record so its handle cannot be decoded. The app then treats
         // the device as turned off and forgets the record without contacting sign-in.
         auto r = *a.t.app.device->record();
         r.handle = "not base64!";
         a.t.app.device->store_device_record(r);
       },
       false, 200, std::string(kTurnedOffNotice), false, Key::forgotten, 0},
      {"a handle of another machine",
       [](DeviceApp& a) {
         auto r = *a.t.app.device->record();
         // Changes the handle's character at index 20 to 'A' or 'B', whichever differs from the
         // current one, so the handle belongs to no key on this machine. The expected outcome is
         // the same as for an undecodable handle.
         r.handle[20] = r.handle[20] == 'A' ? 'B' : 'A';
         a.t.app.device->store_device_record(r);
       },
       false, 200, std::string(kTurnedOffNotice), false, Key::forgotten, 0},
  };
  // A fresh DeviceApp for each row keeps fake-service switches, stored records and request logs
  // from leaking into the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceApp a;
    a.enrolled_and_locked(row.saved);
    row.script(a);
    const Reply reply = a.unlock();
    EXPECT_EQ(reply.status, row.status) << reply.body;
    // A 200 carries a notice instead of an error. Whether or not a session was saved, no restore
    // stays pending and the secret store holds no session under the service name with the key
    // host:port. A 204 carries no text to compare.
    if (row.status == 200) {
      EXPECT_EQ(notice_of(reply), row.text);
      EXPECT_FALSE(a.t.app.session->restore_pending());  // the saved session is forgotten
      EXPECT_FALSE(a.stores.get({std::string(kSessionService),
                                 a.base().host + ":" + std::to_string(a.service().port())}));
    } else if (row.status != 204) {
      EXPECT_EQ(error_of(reply), row.text);
    }
    EXPECT_EQ(a.t.app.lock->locked.load(), row.locked_after);
    // The record must be present exactly when the row expects Key::kept.
    EXPECT_EQ(a.t.app.device->record().has_value(), row.key == Key::kept);
    EXPECT_EQ(a.service().requests(Endpoint::api, "/api/devices/sign-in").size(),
              row.sign_in_posts);
    // Only a successful unlock must leave a session cookie behind; failing rows make no claim
    // about cookies.
    if (reply.status == 204) {
      EXPECT_TRUE(a.has_cookie());
    }
  }
}

// The full device path. /api/me answers 423 while locked and 200 afterwards, and the new cookie is
// written to the secret store.
TEST(Unlock, DeviceSignInSignsInAndSavesTheNewSession) {
  DeviceApp a;
  LogCapture log;
  a.enrolled_and_locked(false);
  EXPECT_EQ(a.t.route("GET", "/api/me").status, 423);
  ASSERT_EQ(a.unlock().status, 204);
  EXPECT_FALSE(a.t.app.lock->locked.load());
  // The presence reason tells the two paths apart: the device path asks with "sign in to Orvanta",
  // the owner path with "unlock Orvanta".
  EXPECT_EQ(a.auth.reasons(), std::vector<std::string>{"sign in to Orvanta"});
  EXPECT_EQ(a.t.route("GET", "/api/me").status, 200);
  EXPECT_TRUE(log.contains("signed in with the device key"));
  EXPECT_TRUE(log.contains("unlocked by device sign-in"));
  // The new cookie is in the secret store for the next start.
  EXPECT_TRUE(a.stores.get(
      {std::string(kSessionService), a.base().host + ":" + std::to_string(a.service().port())}));
  // The challenge signed was this product's, for this device, and it cannot be used again.
  const auto challenges = a.service().requests(Endpoint::api, "/api/devices/challenge");
  ASSERT_EQ(challenges.size(), 1u);
  const auto sign_in = a.service().requests(Endpoint::api, "/api/devices/sign-in");
  ASSERT_EQ(sign_in.size(), 1u);
  const auto sent = nlohmann::json::parse(*sign_in[0].body);
  EXPECT_EQ(sent["device_id"], a.t.app.device->record()->device_id);
  // take_challenge returning false shows the service already consumed the signed challenge, so the
  // same challenge_id cannot be replayed.
  EXPECT_FALSE(a.service().devices().take_challenge(sent["challenge_id"].get<std::string>()));
}

// The string must start with the exact prefix ending in v1, then the given id, then a colon. A
// shorter id fails because the character after it is not ':', and so do a missing colon, v2, a
// leading extra character and an empty id.
TEST(Unlock, ChallengePrefixIsCheckedExactly) {
  EXPECT_TRUE(challenge_is_for("orvanta-desktop-sign-in-v1abcd:xyz", "abcd"));
  EXPECT_FALSE(challenge_is_for("orvanta-desktop-sign-in-v1abcd:xyz", "abc"));
  EXPECT_FALSE(challenge_is_for("orvanta-desktop-sign-in-v1abcdxyz", "abcd"));
  EXPECT_FALSE(challenge_is_for("orvanta-desktop-sign-in-v2abcd:xyz", "abcd"));
  EXPECT_FALSE(challenge_is_for("xorvanta-desktop-sign-in-v1abcd:xyz", "abcd"));
  EXPECT_FALSE(challenge_is_for("orvanta-desktop-sign-in-v1:xyz", ""));
}

// Once device sign-in is paused, the unlock goes straight to the owner check. No challenge is
// requested and the saved session comes back.
TEST(Unlock, APausedRecordGoesToTheOwnerNeverToAChallenge) {
  DeviceApp a;
  a.enrolled_and_locked(true);
  a.t.app.device->pause_device_sign_in();
  EXPECT_EQ(a.unlock().status, 204);
  EXPECT_EQ(a.auth.reasons(), std::vector<std::string>{"unlock Orvanta"});
  EXPECT_TRUE(a.service().requests(Endpoint::api, "/api/devices/challenge").empty());
  EXPECT_TRUE(a.has_cookie());  // the saved session is back
}

// An unavailable platform check puts the platform's own detail, "no test user", into the error.
// With no owner authentication configured the answer is 401 even though the fake would confirm.
// The lock is lifted, and "unlocked" logged, only on 204.
TEST(Unlock, OwnerAuthenticationTable) {
  struct Case {
    AuthOutcome answer;
    bool with_auth;
    int status;
    const char* error;
  };
  for (const Case& c :
       {Case{AuthOutcome::confirmed, true, 204, ""},
        Case{AuthOutcome::cancelled, true, 401, "Unlock was cancelled"},
        Case{AuthOutcome::failed, true, 401, "That password didn't work — try again"},
        Case{AuthOutcome::unavailable, true, 401,
             "this computer can't check your login password: no test user"},
        Case{AuthOutcome::confirmed, false, 401,
             "this computer can't check your login password: no authentication is set up"}}) {
    DeviceApp a;
    LogCapture log;
    // Clearing owner_auth makes the platform report that no authentication is set up, so the
    // fake's answer is never consulted.
    if (!c.with_auth) a.t.app.platform.owner_auth = nullptr;
    a.auth.answer(c.answer);
    // The lock is set directly because an unlock of an unlocked app answers 204 without prompting,
    // as MethodAndUnlockedState shows.
    a.t.app.lock->locked = true;
    const Reply reply = a.unlock();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(error_of(reply), c.error);
    EXPECT_EQ(a.t.app.lock->locked.load(), c.status != 204);
    EXPECT_EQ(log.contains("unlocked"), c.status == 204);
  }
}

// The steps are ordered so that the live cookie is gone, through expire_host and new_session,
// before the unlock. A 204 with a working /api/me then proves the saved session was restored and
// checked.
TEST(Unlock, OwnerAuthenticationRestoresTheSavedSessionAndChecksIt) {
  DeviceApp a;
  LogCapture log;
  a.sign_in();
  a.t.app.session->save_session();
  a.t.app.upstream.cookie_jar->expire_host(a.base().host);
  a.new_session();
  a.t.app.lock->locked = true;
  ASSERT_EQ(a.unlock().status, 204);
  EXPECT_TRUE(a.has_cookie());
  EXPECT_TRUE(log.contains("session restored after unlock"));
  EXPECT_TRUE(log.contains("session check after unlock: Authorized"));
  EXPECT_EQ(a.t.route("GET", "/api/me").status, 200);
}

// GET on /__unlock is 405. POST while unlocked is 204 and never calls the owner check.
TEST(Unlock, MethodAndUnlockedState) {
  DeviceApp a;
  EXPECT_EQ(a.t.route("GET", "/__unlock").status, 405);
  EXPECT_EQ(a.unlock().status, 204);  // not locked: no prompt
  EXPECT_EQ(a.auth.calls(), 0u);
}

// An owner authentication that holds its caller until the test lets it go.
class GatedOwnerAuth final : public platform::OwnerAuth {
 public:
  // Counts the call and wakes wait_for_call under the mutex, then blocks until open() is called or
  // kWaitLimit runs out. A timeout is reported as a test failure and answers failed so the unlock
  // still returns.
  platform::AuthResult authenticate(std::string_view) override {
    std::unique_lock lock(mutex_);
    ++calls;
    cv_.notify_all();
    // Bounded, so a test that fails before it opens the gate still ends its unlock.
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return open_; })) {
      ADD_FAILURE() << "the gate of the owner authentication was never opened";
      return {AuthOutcome::failed, {}};
    }
    return {AuthOutcome::confirmed, {}};
  }
  // Blocks until authenticate has been entered at least once, so the test knows the first unlock
  // is inside the prompt. wait_within bounds the wait and reports the call count if it times out.
  void wait_for_call() {
    std::unique_lock lock(mutex_);
    wait_within(
        cv_, lock, [&] { return calls > 0; }, "the owner authentication to be asked",
        [&] { return std::to_string(calls) + " calls"; });
  }
  // open_ is set under the same mutex the waiter's predicate reads, so the notify cannot be missed
  // between its check and its wait.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Written under the mutex. The test reads it only after both unlocks have finished.
  int calls = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The second unlock starts only after the first is inside the prompt. Both answer 204 with a
// single prompt, so the second waits for the first and then finds the app unlocked.
TEST(Unlock, ASecondUnlockWaitsAndDoesNotPromptAgain) {
  DeviceApp a;
  GatedOwnerAuth gate;
  a.t.app.platform.owner_auth = &gate;
  a.t.app.lock->locked = true;
  auto first = std::async(std::launch::async, [&] { return a.unlock(); });
  gate.wait_for_call();
  auto second = std::async(std::launch::async, [&] { return a.unlock(); });
  gate.open();
  EXPECT_EQ(get_within(std::move(first), "the first unlock").status, 204);
  EXPECT_EQ(get_within(std::move(second), "the second unlock").status, 204);
  EXPECT_EQ(gate.calls, 1);
}

// Both unlocks start together without a gate. Only one presence check and one challenge happen, so
// the device path is serialised the same way as the owner path.
TEST(Unlock, ASecondDeviceSignInWaitsAndFindsTheAppUnlocked) {
  DeviceApp a;
  a.enrolled_and_locked(false);
  auto first = std::async(std::launch::async, [&] { return a.unlock(); });
  auto second = std::async(std::launch::async, [&] { return a.unlock(); });
  EXPECT_EQ(get_within(std::move(first), "the first unlock").status, 204);
  EXPECT_EQ(get_within(std::move(second), "the second unlock").status, 204);
  EXPECT_EQ(a.auth.calls(), 1u);
  EXPECT_EQ(a.service().requests(Endpoint::api, "/api/devices/challenge").size(), 1u);
}

}  // namespace
}  // namespace orvanta::testing
