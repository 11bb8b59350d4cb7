// The device record and enrolment against the TLS fake service, with the real key module.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "device/device_fixture.h"
#include "fakes/log_capture.h"

namespace orvanta::testing {
namespace {

// A record needs device_id, handle and public_key as strings; paused is optional and defaults to
// false, but the serializer always writes it out.
TEST(DeviceRecord, ReadsOnlyCompleteRecords) {
  auto r = parse_device_record(R"({"device_id":"d","handle":"aA==","public_key":"cA=="})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->paused);
  EXPECT_EQ(device_record_json(*r).view(),
            R"({"device_id":"d","handle":"aA==","public_key":"cA==","paused":false})");
  EXPECT_TRUE(
      parse_device_record(R"({"device_id":"d","handle":"h","public_key":"p","paused":true})")
          ->paused);
  // The rejected inputs are: empty, an array, null, a missing public_key, a numeric device_id, and
  // a truncated object.
  for (const char* bad : {"", "[]", "null", R"({"device_id":"d","handle":"h"})",
                          R"({"device_id":1,"handle":"h","public_key":"p"})", "{\"device_id\""}) {
    EXPECT_FALSE(parse_device_record(bad)) << bad;
  }
}

TEST(DeviceRecord, AStoreThatFailsLeavesNoRecordAndOneThatHoldsOneIsRead) {
  MemoryKeyStores stores;
  const Url base = *parse_url("https://files.orvanta.test");
  // The item is keyed by the device service and the base host; this base has no port, so the
  // account is the bare host.
  const KeychainItem item{std::string(kDeviceService), "files.orvanta.test"};
  stores.put(item, "not json");
  EXPECT_FALSE(Device("Mac", "1", device_key_store(stores, base)).record());
  stores.put(item, R"({"device_id":"d","handle":"h","public_key":"p","paused":true})");
  Device device("Mac", "1", device_key_store(stores, base));
  EXPECT_EQ(device.record()->device_id, "d");
  // A stored record that is paused is read as is, and a paused record is not ready for sign-in.
  EXPECT_FALSE(device.sign_in_ready());  // paused
}

// A store that runs a hook inside save, the way a slow secret store holds the writer there.
class HookedStore final : public KeyStore {
 public:
  explicit HookedStore(std::function<void()> hook) : hook_(std::move(hook)) {}
  std::optional<WipedString> load() override { return std::nullopt; }
  Status save(std::string_view bytes) override {
    // std::exchange clears the hook before calling it, so it runs once, and a save made from
    // inside the hook does not run it again.
    if (hook_) std::exchange(hook_, nullptr)();
    saved.emplace_back(bytes);
    return {};
  }
  void remove() override {}
  bool enabled() const override { return true; }
  void arm(std::function<void()> hook) { hook_ = std::move(hook); }
  std::vector<std::string> saved;

 private:
  std::function<void()> hook_;
};

// The store's saves come in this order: the old record, the paused copy of it, and then the newer
// record written by the enrolment thread. The pause must not overwrite the newer record
// afterwards.
TEST(DeviceRecord, PauseWritesOutsideTheRecordLockAndNeverUndoesANewerRecord) {
  auto store = std::make_unique<HookedStore>(nullptr);
  HookedStore* raw = store.get();
  Device device("Mac", "1", std::move(store));
  device.store_device_record(DeviceRecord{"old", "h", "p", false});

  // While the pause is writing, a reader and an enrolment that finishes come along.
  std::thread enrolment;
  const DeviceRecord newer{"new", "h2", "p2", false};
  raw->arm([&] {
    // The reader runs inside save, so record() has to answer from outside the lock the pause is
    // holding; it still sees the old record.
    EXPECT_EQ(device.record()->device_id, "old");  // would deadlock under the record lock
    enrolment = std::thread([&] { device.store_device_record(newer); });
  });
  device.pause_device_sign_in();
  // The enrolment thread is joined before any check, so its save has finished.
  enrolment.join();
  EXPECT_EQ(device.record(), newer);  // the enrolment's record, not paused
  ASSERT_EQ(raw->saved.size(), 3u);
  EXPECT_TRUE(parse_device_record(raw->saved[1])->paused);
  EXPECT_EQ(parse_device_record(raw->saved[2]), newer);  // and the store agrees

  // The fourth save is this paused copy; the next call finds the record already paused and writes
  // nothing.
  device.pause_device_sign_in();
  EXPECT_TRUE(device.record()->paused);
  device.pause_device_sign_in();  // already paused: nothing more is written
  EXPECT_EQ(raw->saved.size(), 4u);
}

TEST(DeviceRecord, PauseWithoutARecordDoesNothing) {
  LogCapture log;
  Device device("Mac", "1");
  device.pause_device_sign_in();
  EXPECT_FALSE(device.record());
  // With no record there is nothing to pause, so no log line is written.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Enrolment, SetsUpThenRenewsAPausedRecordWithTheSameKey) {
  DeviceApp a;
  LogCapture log;
  a.sign_in();
  a.enrol();
  auto first = a.t.app.device->record();
  ASSERT_TRUE(first);
  EXPECT_TRUE(log.contains("device sign-in set up"));
  EXPECT_TRUE(a.t.app.device->sign_in_ready());
  ASSERT_EQ(a.service().devices().devices().size(), 1u);
  const FakeDevice enrolled = a.service().devices().devices()[0];
  EXPECT_EQ(enrolled.public_key, first->public_key);
  EXPECT_EQ(enrolled.name, "Test Mac");
  EXPECT_EQ(enrolled.platform, "macos");
  EXPECT_EQ(enrolled.app_version, "1.0.3");
  // The secret store's account joins the host with the fake service's port.
  EXPECT_TRUE(a.stores.get({std::string(kDeviceService),
                            a.base().host + ":" + std::to_string(a.fixture.service.port())}));

  a.t.app.device->pause_device_sign_in();
  EXPECT_FALSE(a.t.app.device->sign_in_ready());
  // Renewing a paused record keeps the same key and device_id and clears paused.
  a.enrol();
  auto second = a.t.app.device->record();
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_FALSE(second->paused);
  EXPECT_TRUE(log.contains("device sign-in renewed"));
}

TEST(Enrolment, AnswersOfTheService) {
  struct Case {
    const char* name;
    std::function<void(DeviceApp&)> script;
    bool record_after;
    // posts is the number of enrolment requests the service must have received.
    std::size_t posts;
    const char* line;  // expected in the log; empty: no device line at all
  };
  const std::vector<Case> cases = {
      {"200 without device_id",
       [](DeviceApp& a) {
         // A success reply that lacks device_id leaves no record and no device log line.
         a.service().set_reply("POST", "/api/devices/enroll", FakeReply{200, {}, R"({"ok":true})"});
       },
       false, 1, ""},
      {"409 once: a new key at once",
       [](DeviceApp& a) { a.service().devices().refuse_enrolments(1); }, true, 2,
       "device sign-in set up"},
      {"409 twice: logged", [](DeviceApp& a) { a.service().devices().refuse_enrolments(2); }, false,
       2, "device enrolment: 409 This device key can't be used. Make a new one."},
      {"500",
       [](DeviceApp& a) { a.service().fault_api("/api/devices/enroll", Fault{.status = 500}); },
       false, 1, "device enrolment: 500 scripted failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceApp a;
    LogCapture log;
    a.sign_in();
    c.script(a);
    a.enrol();
    EXPECT_EQ(a.t.app.device->record().has_value(), c.record_after);
    EXPECT_EQ(a.service().requests(Endpoint::api, "/api/devices/enroll").size(), c.posts);
    // When line is empty, no log line may mention ::device.
    if (*c.line == '\0') {
      for (const auto& line : log.lines())
        EXPECT_EQ(line.find("::device"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST(Enrolment, A409ForgetsTheOldKeyAndSendsANewOne) {
  DeviceApp a;
  a.sign_in();
  a.enrol();
  const std::string old_key = a.t.app.device->record()->public_key;
  a.service().devices().refuse_enrolments(1);
  a.enrol();
  EXPECT_NE(a.t.app.device->record()->public_key, old_key);
  const auto posts = a.service().requests(Endpoint::api, "/api/devices/enroll");
  // The posts are: the first enrolment, the refused retry that still carries the old key, and one
  // with a freshly made key.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1].body->find(old_key), std::string::npos);
  EXPECT_EQ(posts[2].body->find(old_key), std::string::npos);
}

TEST(Enrolment, UnreachableServiceIsLogged) {
  DeviceApp a;
  LogCapture log;
  a.sign_in();
  // The connection is cut before any reply, which is logged as unreachable, and no record is kept.
  a.service().fault_api("/api/devices/enroll", Fault{.cut_after = 0});
  a.enrol();
  EXPECT_FALSE(a.t.app.device->record());
  EXPECT_TRUE(log.contains("device enrolment: server unreachable"));
}

TEST(Enrolment, TheDeviceSideOfTheProxyEnrolsAfterAFullSignIn) {
  // Only a login that did not ask for MFA, or a completed MFA verify, enrols. A logout pauses even
  // when it fails, and other paths do nothing.
  EXPECT_EQ(device_reaction("/api/login", 200, R"({"ok":true})"), DeviceReaction::enrol);
  EXPECT_EQ(device_reaction("/api/login", 200, R"({"mfa_required":true})"), DeviceReaction::none);
  EXPECT_EQ(device_reaction("/api/account/mfa/verify", 204, ""), DeviceReaction::enrol);
  EXPECT_EQ(device_reaction("/api/login", 401, "{}"), DeviceReaction::none);
  EXPECT_EQ(device_reaction("/api/logout", 500, ""), DeviceReaction::pause);
  EXPECT_EQ(device_reaction("/api/me", 200, "{}"), DeviceReaction::none);
}

}  // namespace
}  // namespace orvanta::testing
