/*
 * Tests the updater's version and key parsing, its signature checks, its check loop and its
 * restart guard, against the fake update feed on loopback TLS, both directly and through the app's
 * routes. In the direct tests each test publishes an update with the rig, builds an updater with
 * make(), runs one check on the run time with a bounded wait, and then asserts on the state, the
 * captured log and the feed's per-path request counts. The loop waits on a manual clock, so the
 * tests move time by hand. The restart guard reads the fixture's atomics each time it asks. The
 * fixtures stop the run time in their destructors, before the clock the loop may wait on is
 * destroyed.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>

#include "autosave/autosave.h"
#include "base/ids.h"
#include "fakes/bounded_wait.h"
#include "fakes/installer_double.h"
#include "fakes/log_capture.h"
#include "fakes/manual_clock.h"
#include "fakes/test_app.h"
#include "lib/setup.h"
#include "updater/signature.h"
#include "updater/update_rig.h"

namespace orvanta {
namespace {

using testing::eventually;
using testing::get_within;
using testing::kFeedPath;
using testing::kPackagePath;
using testing::Published;

// The rig's paths as std::string, in the form the fake's request counters take.
const std::string kFeed(kFeedPath);
const std::string kPackage(kPackagePath);

TEST(UpdateVersions, PrecedenceFollowsSemanticVersioning) {
  // Strictly ascending. Numeric identifiers compare as numbers (beta.2 before beta.11), a numeric
  // identifier ranks below an alphanumeric one (alpha.1 before alpha.beta), and a pre-release
  // ranks below its release (rc.1 before 1.0.0).
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.3",
                           "1.0.10",      "1.2.0",         "2.0.0"};
  // Each adjacent pair is checked in both directions: for these 12 entries, 11 pairs.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = updater::parse_version(ordered[i]);
    const auto b = updater::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_LT(updater::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(updater::compare_versions(*b, *a), 0);
  }
  // Build metadata after '+' does not count toward precedence.
  EXPECT_EQ(updater::compare_versions(*updater::parse_version("1.0.5+linux"),
                                      *updater::parse_version("1.0.5")),
            0);
  // Each is refused: too few parts, leading zeros in a core or numeric pre-release part, an empty
  // pre-release or build, a prefix, a fourth part, or a part that is not a number.
  for (const char* bad :
       {"", "1", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0.0", "1.0.x", "1.0.0+"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }
}

TEST(UpdateKey, AcceptsTheBuildFormAndRefusesOthers) {
  testing::TestSigner signer;
  const std::string key = signer.public_key();
  // The key's text form is expected to be 152 characters long, and parsing must recover the
  // signer's own key id.
  EXPECT_EQ(key.size(), 152u);
  const auto parsed = updater::parse_public_key(key);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key_id, signer.key_id());
  // Not Base64 at all, Base64 of a single line, and a truncated key padded back to Base64 form.
  for (const std::string& bad : {std::string("not base64!"), base64_encode("one line only\n"),
                                 key.substr(0, 100) + "===="}) {
    EXPECT_FALSE(updater::parse_public_key(bad)) << bad;
  }
}

// An updater of version 1.0.3 on the fake, with a manual clock and an installer double.
class UpdaterTest : public ::testing::Test {
 protected:
  // The loop's first wait may come only after the test's end on a loaded machine: its threads
  // stop before the clock it would wait on goes.
  ~UpdaterTest() override { runtime.stop(); }

  // With keyed false the updater starts with an empty key, which turns updates off. The default
  // limit, 1 << 20 = 1,048,576 bytes, is what the oversize-package case exceeds with 2 << 20.
  std::shared_ptr<Updater> make(bool keyed = true, std::uint64_t max_package = 1 << 20) {
    UpdaterContext context;
    context.client = rig.client();
    context.runtime = &runtime;
    context.timer = &clock;
    context.installer = &installer;
    // The lambdas read the atomics when the guard asks, so a test can change them between restarts
    // of the same updater.
    context.checks.files_moving = [this] { return moving.load(); };
    context.checks.open_files = [this] { return open.load(); };
    context.feed_base = rig.feed.base();
    context.current_version = "1.0.3";
    context.max_package_bytes = max_package;
    auto updater = std::make_shared<Updater>(std::move(context));
    updater->start(keyed ? rig.signer.public_key() : "");
    return updater;
  }
  // Text for get_within's timeout message, so a hung check shows how far the feed got.
  std::string feed_seen() const {
    return std::to_string(rig.feed.requests(std::string(kFeedPath))) + " feed and " +
           std::to_string(rig.feed.requests(std::string(kPackagePath))) + " package requests";
  }
  // Runs one check on the run time's own threads and waits for it within the bound.
  void check(Updater& updater) {
    get_within(asio::co_spawn(runtime.executor(), updater.check(), asio::use_future),
               "the update check", [this] { return feed_seen(); });
  }
  Reply restart(Updater& updater) {
    return get_within(asio::co_spawn(runtime.executor(), updater.restart(), asio::use_future),
                      "the restart's reply", [this] { return feed_seen(); });
  }

  testing::UpdateRig rig;
  // Before the clock: the clock's waits are freed while the run time still exists.
  Runtime runtime{2, 2};
  testing::ManualClock clock;
  testing::RecordingInstaller installer;
  testing::LogCapture logs;
  std::atomic<bool> moving{false};
  std::atomic<std::size_t> open{0};
};

// Each case spoils one field of the default publication and republishes it. A fresh updater then
// runs one check. An empty log means the update must become ready. The 15 bytes in the success log
// are the length of "the new program".
TEST_F(UpdaterTest, VerificationTable) {
  testing::TestSigner other;
  // Carries the rig signer's key id but different key bytes, so the id check passes and the
  // signature itself must fail.
  testing::TestSigner same_id(rig.signer.key_id());
  const std::string foreign = "https://elsewhere.orvanta.test/desktop/packages/orvanta-desktop";
  struct Case {
    std::string name;
    std::function<void(Published&)> change;
    std::string log;  // empty: the update becomes ready
    bool fetches_package = true;
  };
  const std::vector<Case> cases = {
      {"valid", [](Published&) {}, ""},
      {"flipped byte", [](Published& p) { p.served = "the new progran"; },
       "package signature does not verify"},
      {"other key", [&](Published& p) { p.signer = &other; }, "signed with another key"},
      {"same id, other key bytes", [&](Published& p) { p.signer = &same_id; },
       "package signature does not verify"},
      {"edited trusted comment",
       [](Published& p) {
         // Replaces the trusted comment with one that claims 1.0.6 but keeps the old comment
         // signature, so only the comment's own signature can catch it.
         p.spoil = [](const std::string& s) {
           return testing::edit_trusted_comment(
               s, testing::trusted_comment("1.0.6", std::string(updater::kPlatform)));
         };
       },
       "trusted comment signature does not verify"},
      {"no signed version", [](Published& p) { p.signed_version.reset(); },
       "the signature states no version"},
      {"signed 1.0.5, feed 1.0.4", [](Published& p) { p.feed_version = "1.0.4"; },
       "the signature is for version 1.0.5, the feed says 1.0.4"},
      {"signed older", [](Published& p) { p.signed_version = "1.0.2"; },
       "the signature is for version 1.0.2"},
      {"signed as the running version",
       [](Published& p) {
         // The feed offers 1.0.5, but the signature names the running version 1.0.3, which is no
         // upgrade.
         p.feed_version = "1.0.5";
         p.signed_version = "1.0.3";
       },
       "the signature is for version 1.0.3"},
      {"other platform signed", [](Published& p) { p.signed_platform = "plan9-mips"; },
       "the signature is not for"},
      {"pre-release",
       [](Published& p) { p.feed_version = p.signed_version.emplace("1.0.5-beta.1"); },
       "is a pre-release", false},
      {"bad Base64", [](Published& p) { p.spoil = [](const std::string&) { return "@@@"; }; },
       "the signature is not Base64"},
      {"http address", [&](Published& p) { p.url = "http" + rig.package_url().substr(5); },
       "not https on the feed's host", false},
      {"foreign host", [&](Published& p) { p.url = foreign; }, "not https on the feed's host",
       false},
      {"oversize package", [](Published& p) { p.package = p.served = std::string(2 << 20, 'x'); },
       "larger than"},
      {"oversize feed", [](Published& p) { p.notes = std::string(70'000, 'n'); },
       "larger than 65536 bytes", false},
      {"no platform entry", [](Published& p) { p.platform = "plan9-mips"; }, "has no entry for",
       false},
  };
  // The rig and its request counters stay the same across cases, so each case measures package
  // fetches as a difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    c.change(p);
    rig.publish(p);
    const std::size_t before = rig.feed.requests(kPackage);
    logs.clear();
    auto updater = make();
    check(*updater);
    const UpdateState state = updater->state();
    if (c.log.empty()) {
      EXPECT_EQ(state.phase, UpdatePhase::ready);
      EXPECT_EQ(state.version, "1.0.5");
      EXPECT_EQ(state.notes, "Faster uploads.");
      EXPECT_TRUE(logs.contains("update 1.0.5 downloaded and verified (15 bytes)"));
    } else {
      EXPECT_EQ(state.phase, UpdatePhase::idle);
      EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.messages());
      // A refused update leaves nothing ready, so a restart gets this refusal.
      EXPECT_EQ(restart(*updater).body, R"({"error":"No update is ready yet."})");
    }
    // Cases refused on the feed alone (pre-release, bad address, oversize feed, no platform entry)
    // must never fetch the package.
    EXPECT_EQ(rig.feed.requests(kPackage) - before, c.fetches_package ? 1u : 0u);
  }
}

// Runs once both run-time threads have finished what was queued before it.
void finish_queued_work(Runtime& runtime) {
  // The latch holds each posted task until the other is running too, so the two occupy two threads
  // at once. Each thread has then taken up everything queued before its task.
  std::latch both(2);
  std::promise<void> first;
  std::promise<void> second;
  for (std::promise<void>* done : {&first, &second}) {
    asio::post(runtime.executor(), [&both, done] {
      both.arrive_and_wait();
      done->set_value();
    });
  }
  get_within(first.get_future(), "the first run-time thread to finish its queue");
  get_within(second.get_future(), "the second run-time thread to finish its queue");
}

// The updater is dropped while both threads are blocked. Its loop's first wait can then only be
// armed after no strong reference is left.
TEST_F(UpdaterTest, AnUpdaterLetGoBeforeItsLoopStartsChecksNothing) {
  rig.publish(Published{});
  // Both threads are busy until the updater is gone, so the loop's first step comes after.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  // Bounded, so a test that fails before it opens the gate still lets the threads go.
  for (int i = 0; i < 2; ++i)
    asio::post(runtime.executor(), [gate] { gate.wait_for(testing::kWaitLimit); });
  // The only shared_ptr is the temporary, which dies at the end of this statement, so expired()
  // shows the loop keeps no strong reference.
  const std::weak_ptr<Updater> gone = make();
  ASSERT_TRUE(gone.expired());
  go.set_value();
  // Even with the updater gone, the loop still arms its 30-second first wait. What is tested is
  // what happens when that wait ends.
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));  // the first check's wait
  clock.advance(Updater::kFirstCheck.count());
  finish_queued_work(runtime);
  EXPECT_EQ(clock.armed(), 0u);  // the loop ended: no next wait
  EXPECT_EQ(rig.feed.requests(kFeed), 0u);
}

// Equal and older versions alike leave the updater idle. Over all three versions no package is
// ever fetched.
TEST_F(UpdaterTest, OlderOrEqualFeedIsUpToDate) {
  for (const char* version : {"1.0.3", "1.0.2", "0.9.9"}) {
    Published p;
    p.feed_version = version;
    p.signed_version = version;
    rig.publish(p);
    logs.clear();
    auto updater = make();
    check(*updater);
    EXPECT_EQ(updater->state().phase, UpdatePhase::idle);
    EXPECT_TRUE(logs.contains("update check: up to date")) << version;
  }
  EXPECT_EQ(rig.feed.requests(kPackage), 0u);
}

// A bare context with no client or run time is enough, since an unusable key stops start() before
// anything else. Empty and blank keys log only the build message. The malformed "AAAA" also logs a
// reason.
TEST_F(UpdaterTest, UnusableKeyTurnsUpdatesOff) {
  UpdaterContext context;
  context.current_version = "1.0.3";
  for (const std::string& key : {std::string(""), std::string("  "), std::string("AAAA")}) {
    logs.clear();
    auto updater = std::make_shared<Updater>(context);
    updater->start(key);
    EXPECT_FALSE(updater->enabled());
    EXPECT_EQ(updater->state().phase, UpdatePhase::off);
    EXPECT_TRUE(logs.contains("updates off in this build"));
    EXPECT_EQ(logs.contains("updates off: "), key == "AAAA");
  }
}

// 29 + 1 = 30 seconds to the first check, then 21,599 + 1 = 21,600 seconds (six hours) to the
// next.
TEST_F(UpdaterTest, LoopChecksAfter30sThenEverySixHours) {
  rig.publish(Published{.feed_version = "1.0.3", .signed_version = "1.0.3"});
  auto updater = make();
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));
  clock.advance(29);
  EXPECT_EQ(rig.feed.requests(kFeed), 0u);
  clock.advance(1);
  ASSERT_TRUE(eventually([&] { return logs.contains("update check: up to date"); }));
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));  // the six-hour wait
  EXPECT_EQ(rig.feed.requests(kFeed), 1u);
  clock.advance(21'599);
  EXPECT_EQ(rig.feed.requests(kFeed), 1u);

  rig.publish(Published{});
  clock.advance(1);
  // The six-hour check finds 1.0.5 and downloads it: 2 feed requests and 1 package request so far.
  ASSERT_TRUE(eventually([&] { return updater->state().phase == UpdatePhase::ready; }));
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));
  // Ready: later checks are skipped until a restart.
  clock.advance(21'600);
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));
  // Neither the loop's next wake nor this explicit check asks the feed again while an update is
  // ready, so the counts stay at 2 and 1.
  check(*updater);
  EXPECT_EQ(rig.feed.requests(kFeed), 2u);
  EXPECT_EQ(rig.feed.requests(kPackage), 1u);
}

// The stalled feed never answers, so only the updater's 60-second limit, measured on the manual
// clock, ends the check.
TEST_F(UpdaterTest, FeedHasAWholeRequestTimeLimit) {
  rig.publish(Published{});
  rig.feed.set_fault(kFeed, testing::Fault{.stall = true});
  auto updater = make();
  // The loop's own first check is the one timed: a check started beside the loop would let
  // the clock's 60 seconds also wake the loop, whose check could then be running at the end.
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));
  clock.advance(30);
  ASSERT_TRUE(eventually([&] { return rig.feed.requests(kFeed) == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.armed() == 1; }));  // the limit
  clock.advance(59);
  // At 59 seconds the check is still running. The limit is reached only at the full 60.
  EXPECT_EQ(updater->state().phase, UpdatePhase::checking);
  clock.advance(1);
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("update check failed: no answer within 60 seconds"); }));
  // The loop goes on to its six-hour wait with the check ended.
  ASSERT_TRUE(eventually(
      [&] { return clock.armed() == 1 && updater->state().phase == UpdatePhase::idle; }));
  // A timed-out check is not retried before the six-hour wait.
  EXPECT_EQ(rig.feed.requests(kFeed), 1u);
}

// The fault cuts the first package response once. The failed download falls back to idle, and the
// next check fetches the package in full.
TEST_F(UpdaterTest, CutPackageReturnsToIdleAndTheNextCheckDownloadsAgain) {
  rig.publish(Published{});
  rig.feed.set_fault(kPackage, testing::Fault{.cut_after = 4, .times = 1});
  auto updater = make();
  check(*updater);
  EXPECT_EQ(updater->state().phase, UpdatePhase::idle);
  EXPECT_TRUE(logs.contains("update 1.0.5 download failed: "));
  rig.feed.set_fault(kPackage, std::nullopt);
  check(*updater);
  EXPECT_EQ(updater->state().phase, UpdatePhase::ready);
  EXPECT_EQ(rig.feed.requests(kPackage), 2u);
}

// Each case makes a fresh updater ready, sets the guard's inputs and asks for a restart. 409
// refusals keep the update ready, an install failure drops it to idle with 500, and 204 means
// installed and restarted.
TEST_F(UpdaterTest, RestartGuardTable) {
  struct Case {
    std::string name;
    bool moving = false;
    std::size_t open = 0;
    bool late_activity = false;  // files start moving just before the rename
    std::optional<std::string> install_error;
    int status;
    std::string body;
    UpdatePhase after;
  };
  const std::string kMoving =
      R"({"error":"Files are still moving. Restart when the transfers finish."})";
  const std::vector<Case> cases = {
      {"moving", true, 0, false, {}, 409, kMoving, UpdatePhase::ready},
      {"one open",
       false,
       1,
       false,
       {},
       409,
       R"({"error":"A file is open in another app. Check it in first, then restart."})",
       UpdatePhase::ready},
      {"two open",
       false,
       2,
       false,
       {},
       409,
       R"({"error":"2 files are open in other apps. Check them in first, then restart."})",
       UpdatePhase::ready},
      {"activity before the rename", false, 0, true, {}, 409, kMoving, UpdatePhase::ready},
      {"install fails", false, 0, false, "disk full", 500,
       R"({"error":"The update couldn't be installed. It will try again later."})",
       UpdatePhase::idle},
      {"installed", false, 0, false, {}, 204, "", UpdatePhase::ready},
  };
  rig.publish(Published{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = make();
    check(*updater);
    ASSERT_EQ(updater->state().phase, UpdatePhase::ready);
    moving = c.moving;
    open = c.open;
    installer.failure = c.install_error;
    // The hook runs just before the replacement, so turning moving on there shows the guard is
    // checked again at that point, not only on entry.
    installer.before_replace = [this, late = c.late_activity] {
      if (late) moving = true;
    };
    installer.installed.clear();
    // The installer's counters run on across cases, so restarts are compared as a difference.
    const int restarts = installer.restarts;
    logs.clear();
    const Reply reply = restart(*updater);
    if (c.status == 204) {
      EXPECT_TRUE(logs.contains("update 1.0.5 installed; restarting"));
    }
    if (c.install_error) {
      EXPECT_TRUE(logs.contains("update 1.0.5 install failed: disk full"));
    }
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(updater->state().phase, c.after);
    EXPECT_EQ(installer.restarts - restarts, c.status == 204 ? 1 : 0);
    EXPECT_EQ(installer.installed, c.status == 204 ? "the new program" : "");
    // Clearing the guard's inputs and restarting again shows a refusal kept the downloaded
    // package.
    if (c.after == UpdatePhase::ready && c.status != 204) {
      // Refused: the update stays ready and installs once nothing moves.
      moving = false;
      open = 0;
      installer.before_replace = nullptr;
      EXPECT_EQ(restart(*updater).status, 204);
    }
    // After a failed install nothing is ready until a later check downloads again.
    if (c.after == UpdatePhase::idle) {
      EXPECT_EQ(restart(*updater).body, R"({"error":"No update is ready yet."})");
    }
  }
}

// Through the router, with the guard's real checks on the app's activity and job tables.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  // As above: no loop arms a wait on loop_clock once it is gone.
  ~UpdateRoutesTest() override { t.runtime.stop(); }

  // Wires the updater into the test app with the app's real restart checks. Its timer is
  // loop_clock, not the app's clock t.clock, and the current version comes from the app's config.
  void make(bool keyed) {
    t.app.update_client = rig.client();
    t.app.update_feed_base = rig.feed.base();
    t.app.platform.installer = &installer;
    UpdaterContext context;
    context.client = t.app.update_client;
    context.runtime = t.app.runtime;
    context.timer = &loop_clock;
    context.installer = &installer;
    context.checks = restart_checks(t.app);
    context.feed_base = t.app.update_feed_base;
    context.current_version = t.app.config->version;
    t.app.updater = std::make_shared<Updater>(std::move(context));
    t.app.updater->start(keyed ? rig.signer.public_key() : "");
  }
  std::string state() { return body_json(t.route("GET", "/__update").body).value("state", ""); }

  testing::UpdateRig rig;
  testing::RecordingInstaller installer;
  testing::LogCapture logs;
  testing::TestApp t;
  // The updater's own timer, freed before the app's run time (the loop's wait stays armed).
  testing::ManualClock loop_clock;
};

// A build without a key still answers the status route, and it accepts a check request with 202
// without ever asking the feed. The routes are matched on method and path: wrong pairs get 404.
TEST_F(UpdateRoutesTest, OffBuildReportsOffAndNeverCallsTheFeed) {
  rig.publish(Published{});
  make(false);
  const Reply status = t.route("GET", "/__update");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"channel":"stable","current":"1.0.3","state":"off"})");
  EXPECT_EQ(t.route("POST", "/__update/check").status, 202);
  t.clock.advance(30);
  EXPECT_EQ(state(), "off");
  EXPECT_EQ(rig.feed.requests(kFeed), 0u);
  EXPECT_EQ(t.route("GET", "/__update/check").body, R"({"error":"not found"})");
  EXPECT_EQ(t.route("POST", "/__update").status, 404);
  EXPECT_EQ(t.route("GET", "/__update/other").status, 404);
}

// The 200 ms package delay keeps the first download running when the second request arrives. The
// second request joins the running check instead of starting another, so the feed and the package
// are each asked once. No request to the feed carries a cookie header.
TEST_F(UpdateRoutesTest, TwoChecksDownloadOnceAndTheReadyStatusCarriesNotes) {
  rig.publish(Published{});
  rig.feed.set_fault(kPackage, testing::Fault{.delay = std::chrono::milliseconds(200)});
  make(true);
  EXPECT_EQ(t.route("POST", "/__update/check").status, 202);
  EXPECT_EQ(t.route("POST", "/__update/check").status, 202);
  ASSERT_TRUE(eventually([&] { return state() == "ready"; }));
  EXPECT_EQ(t.route("POST", "/__update/check").status, 202);
  EXPECT_EQ(
      t.route("GET", "/__update").body,
      R"({"channel":"stable","current":"1.0.3","notes":"Faster uploads.","state":"ready","version":"1.0.5"})");
  EXPECT_EQ(rig.feed.requests(kPackage), 1u);
  EXPECT_EQ(rig.feed.requests(kFeed), 1u);
  for (const auto& headers : rig.feed.request_headers()) {
    EXPECT_FALSE(testing::header_value(headers, "cookie"));
  }
}

// While locked, every update route, reads included, is refused with 423.
TEST_F(UpdateRoutesTest, LockedAppAnswers423) {
  make(true);
  t.app.lock->locked = true;
  for (const auto& [method, path] : {std::pair{"GET", "/__update"},
                                     {"POST", "/__update/check"},
                                     {"POST", "/__update/restart"}}) {
    EXPECT_EQ(t.route(method, path).status, 423) << path;
  }
}

TEST_F(UpdateRoutesTest, GuardSeesTheQuietTimeAndEveryRunningJob) {
  rig.publish(Published{});
  make(true);
  EXPECT_EQ(t.route("POST", "/__update/check").status, 202);
  ASSERT_TRUE(eventually([&] { return state() == "ready"; }));
  const std::string kMoving =
      R"({"error":"Files are still moving. Restart when the transfers finish."})";

  // A transfer request 44 s ago still counts; at 45 s the restart goes on.
  t.app.activity.last_seen->store(t.clock.monotonic_now());
  t.clock.advance(44);
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  // A transfer still in flight blocks the restart even 144 seconds after the last request was
  // seen.
  t.app.activity.in_flight->store(1);
  t.clock.advance(100);
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  t.app.activity.in_flight->store(0);

  // A job still running, whose page stopped polling long ago.
  t.app.uploads->insert(std::make_shared<UploadJob>("u1", 10));
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  t.app.uploads->take("u1");
  t.app.ingest->insert(std::make_shared<IngestJob>("i1", "f1", 10, 1));
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  t.app.ingest->take("i1");
  // A save between its snapshot and its record write, outside any ingest job.
  t.app.autosave = std::make_shared<AutoSave>(nullptr, IngestContext{}, t.clock, t.clock);
  ASSERT_TRUE(t.app.autosave->try_begin_save("w1"));
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  t.app.autosave->end_save("w1");
  // A download whose task does nothing, so its table entry stays until it is taken back out.
  const std::string download = t.app.downloads->start(
      t.clock.monotonic_now(),
      [](const std::string&, std::shared_ptr<DownloadJob>) { return AbortTask([] {}); });
  EXPECT_EQ(t.route("POST", "/__update/restart").body, kMoving);
  // None of the refusals reached the installer, and the update is still ready.
  EXPECT_EQ(installer.installs, 0);
  EXPECT_EQ(state(), "ready");

  t.app.downloads->take(download);
  // With every table empty and the quiet time long past, the restart installs once and restarts
  // once.
  EXPECT_EQ(t.route("POST", "/__update/restart").status, 204);
  EXPECT_EQ(installer.installs, 1);
  EXPECT_EQ(installer.restarts, 1);
}

}  // namespace
}  // namespace orvanta
