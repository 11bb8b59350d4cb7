/*
 * Drives KeepAwake one pass at a time on a manual clock, with a recording inhibitor standing in
 * for the system's power hold. An Activity counts transfers in flight and stamps the last time one
 * was seen, and TransferGuard stamps the time while it is alive. Each pass asks Activity whether
 * it is busy, then takes or releases the hold, logging only when that state changes. A refused
 * hold is retried on every pass, while its warning is limited to once an hour. The later tests
 * cover KeepAwakeThread's stop and join, and Activity::busy's 45-second rule.
 */
#include "power/keep_awake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "fakes/log_capture.h"
#include "fakes/manual_clock.h"
#include "fakes/shell_doubles.h"

namespace orvanta {
namespace {

constexpr const char* kRunning =
    "INFO orvanta_desktop_lib::power: transfers running: keeping this computer awake";
constexpr const char* kFinished =
    "INFO orvanta_desktop_lib::power: transfers finished: this computer may sleep again";

// keeper is declared last, so it is built after the activity, inhibitor and clock it refers to and
// destroyed before them.
class KeepAwakeTest : public ::testing::Test {
 protected:
  // Runs passes 5 s apart until `seconds` have gone by.
  void run_for(std::uint64_t seconds) {
    // One pass per 5 s, rounding up: run_for(3) still makes one pass at +5, and run_for(600) makes
    // 120.
    for (std::uint64_t t = 0; t < seconds; t += 5) {
      clock.advance(5);
      keeper.pass();
    }
  }

  testing::ManualClock clock;
  testing::RecordingInhibitor inhibitor;
  Activity activity;
  testing::LogCapture log;
  KeepAwake keeper{activity, inhibitor, clock};
};

// With no guard ever made, 60 passes leave no request and no log line.
TEST_F(KeepAwakeTest, NoTransferNeverHolds) {
  run_for(300);
  EXPECT_EQ(inhibitor.requests(), 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(KeepAwakeTest, OneRequestHoldsForFortyFiveSeconds) {
  { TransferGuard request(activity, clock); }
  const std::uint64_t t = clock.monotonic_now();
  clock.advance(5);
  keeper.pass();
  EXPECT_EQ(inhibitor.held(), 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{kRunning});

  // The passes at t+5 through t+40 all keep the single hold; busy needs less than 45 s since
  // last_seen.
  while (clock.monotonic_now() < t + 40) {
    clock.advance(5);
    keeper.pass();
    EXPECT_EQ(inhibitor.held(), 1) << clock.monotonic_now() - t;
  }
  clock.advance(5);  // t + 45: the first pass at or after it releases
  keeper.pass();
  EXPECT_EQ(inhibitor.held(), 0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kRunning, kFinished}));
  // The hold is taken once and kept, not asked for again on each pass.
  EXPECT_EQ(inhibitor.requests(), 1);
}

TEST_F(KeepAwakeTest, OverlappingRequestsHoldUntilTheLastEnds) {
  // Optionals let every guard stay alive across the passes and then be ended one by one.
  std::vector<std::optional<TransferGuard>> requests(10);
  for (auto& r : requests) r.emplace(activity, clock);
  EXPECT_EQ(activity.in_flight->load(), 10u);
  run_for(600);  // in flight for ten minutes, last_seen long ago: still busy
  EXPECT_EQ(inhibitor.held(), 1);
  for (auto& r : requests) r.reset();
  EXPECT_EQ(activity.in_flight->load(), 0u);
  // Ending a guard stamps last_seen anew. Released at +600, the hold lasts through +640 (40 s) and
  // goes at +645.
  run_for(40);
  EXPECT_EQ(inhibitor.held(), 1);
  run_for(5);
  EXPECT_EQ(inhibitor.held(), 0);
  EXPECT_EQ(inhibitor.requests(), 1);
}

TEST_F(KeepAwakeTest, WallClockSetBackDoesNotHoldTheMachineAwake) {
  { TransferGuard request(activity, clock); }
  run_for(5);
  EXPECT_EQ(inhibitor.held(), 1);
  clock.set_wall(1'000'000);  // an hour-long jump back on the wall clock
  // The 45 s are measured on the monotonic clock, so changing the wall clock moves nothing.
  run_for(45);
  EXPECT_EQ(inhibitor.held(), 0);
}

// Passes come at +5, +10 and so on. The first refusal is at +5, so run_for(3590) ends at +3600,
// 3595 s after it, with 2 + 718 = 720 requests. The next pass reaches 3600 s and warns again.
TEST_F(KeepAwakeTest, RefusedHoldIsRetriedEveryPassAndLoggedOnceAnHour) {
  inhibitor.refuse_with = -13;
  TransferGuard request(activity, clock);
  const std::string refused =
      "WARN orvanta_desktop_lib::power: couldn't keep this computer awake (logind: -13)";
  run_for(10);
  EXPECT_EQ(inhibitor.requests(), 2);
  EXPECT_EQ(log.messages(), std::vector<std::string>{refused}) << "said once";
  run_for(3590);  // 3595 s after the first refusal
  EXPECT_EQ(inhibitor.requests(), 720);
  EXPECT_EQ(log.messages(), std::vector<std::string>{refused}) << "not again within the hour";
  run_for(5);  // 3600 s
  EXPECT_EQ(log.messages(), (std::vector<std::string>{refused, refused})) << "then once an hour";
  inhibitor.refuse_with.reset();
  run_for(5);
  EXPECT_EQ(inhibitor.held(), 1);
}

// Tells the test when the thread has taken its hold.
class SignallingInhibitor final : public platform::PowerInhibitor {
 public:
  // Called from the keeper's thread. The exchange makes set_value happen only on the first hold,
  // since a second set_value on a std::promise throws.
  Result<std::unique_ptr<platform::PowerHold>> hold(std::string_view reason) override {
    auto hold = inner.hold(reason);
    if (!signalled_.exchange(true)) taken.set_value();
    return hold;
  }
  testing::RecordingInhibitor inner;
  std::promise<void> taken;

 private:
  std::atomic<bool> signalled_{false};
};

// The live transfer makes the thread's first pass take the hold. The 30 s wait bounds the test if
// no hold is ever taken.
TEST(KeepAwakeThread, OwnerStopsAndJoinsTheThreadAndTheHoldGoesWithIt) {
  testing::ManualClock clock;
  SignallingInhibitor inhibitor;
  Activity activity;
  TransferGuard transfer(activity, clock);
  {
    // No pause between passes, so the first pass comes at once.
    KeepAwakeThread thread(activity, inhibitor, clock, std::chrono::milliseconds(0));
    ASSERT_EQ(inhibitor.taken.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    EXPECT_EQ(inhibitor.inner.held(), 1);
  }
  EXPECT_EQ(inhibitor.inner.held(), 0);  // joined, and the hold went with the thread
}

// With an hour between passes, a stop or a destructor that waited out the period would break the
// one-minute bound. With no activity, no hold is requested.
TEST(KeepAwakeThread, StopsAtOnceWithoutWaitingForThePeriod) {
  testing::ManualClock clock;
  testing::RecordingInhibitor inhibitor;
  Activity activity;
  const auto start = std::chrono::steady_clock::now();
  {
    KeepAwakeThread thread(activity, inhibitor, clock, std::chrono::hours(1));
    thread.stop();
    thread.stop();  // twice is fine
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(inhibitor.requests(), 0);
}

// Busy while in_flight is above zero, or while now - last_seen < 45. With last_seen 100, busy(144)
// holds and busy(145) does not. A fresh Activity is not busy at 100.
TEST(ActivityBusy, Rule) {
  Activity a;
  EXPECT_FALSE(a.busy(100));
  a.last_seen->store(100);
  EXPECT_TRUE(a.busy(100));
  EXPECT_TRUE(a.busy(144));
  EXPECT_FALSE(a.busy(145));
  EXPECT_TRUE(a.busy(50));  // earlier than last_seen counts as no time passed
  a.in_flight->store(1);
  EXPECT_TRUE(a.busy(10'000));
}

}  // namespace
}  // namespace orvanta
