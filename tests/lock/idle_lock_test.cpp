// The idle lock's round: the threshold, recent input, transfers under way and just ended, a
// stalled request past its cap, what locking does, and the state the settings page is told.
#include "lock/idle_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "fakes/log_capture.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kNow = 100'000;

struct Round {
  const char* name;
  std::optional<double> idle_s;
  std::uint64_t in_flight;
  std::uint64_t last_seen;  // 0: never
  IdleVerdict verdict;
};

TEST(IdleLock, RoundTable) {
  const Round rounds[] = {
      {"no input for 0 minutes", 0.0, 0, 0, IdleVerdict::recent_input},
      {"idle time unknown", std::nullopt, 0, 0, IdleVerdict::recent_input},
      {"exactly the threshold", 60.0, 0, 0, IdleVerdict::lock},
      {"input 10 s before the check", 50.0, 0, 0, IdleVerdict::recent_input},
      {"last request 44 s ago", 120.0, 0, kNow - 44, IdleVerdict::recent_transfer},
      {"last request 45 s ago", 120.0, 0, kNow - 45, IdleVerdict::lock},
      {"a long upload, its last chunk 5 s ago", 3600.0, 1, kNow - 5, IdleVerdict::transfer_moving},
      {"a request in flight, seen 899 s ago", 3600.0, 1, kNow - 899, IdleVerdict::transfer_moving},
      {"a stalled request past the cap", 3600.0, 1, kNow - 900, IdleVerdict::lock},
      {"in flight with a clock behind last_seen", 3600.0, 2, kNow + 30,
       IdleVerdict::transfer_moving},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    auto lock = std::make_shared<Lock>(1);
    Activity activity;
    activity.in_flight->store(round.in_flight);
    activity.last_seen->store(round.last_seen);
    int locked_calls = 0;
    IdleLock idle(lock, activity, [&] { ++locked_calls; });
    EXPECT_EQ(idle.idle_round(kNow, round.idle_s), round.verdict);
    const bool locks = round.verdict == IdleVerdict::lock;
    EXPECT_EQ(lock->locked.load(), locks);
    EXPECT_EQ(locked_calls, locks ? 1 : 0);
  }
}

TEST(IdleLock, LocksOnceLogsAndLeavesTheFlagToTheUnlock) {
  testing::LogCapture logs;
  auto lock = std::make_shared<Lock>(10);
  int closed = 0;
  IdleLock idle(lock, Activity{}, [&] { ++closed; });
  EXPECT_EQ(idle.idle_round(kNow, 599.9), IdleVerdict::recent_input);
  EXPECT_EQ(idle.idle_round(kNow, 600.0), IdleVerdict::lock);
  EXPECT_TRUE(logs.contains("locked after 10 min idle"));
  // While locked, rounds only look at the flag.
  EXPECT_EQ(idle.idle_round(kNow + 15, 615.0), IdleVerdict::already_locked);
  EXPECT_EQ(closed, 1);
  lock->locked.store(false);  // an unlock
  EXPECT_EQ(idle.idle_round(kNow + 30, 1.0), IdleVerdict::recent_input);
}

TEST(IdleLock, ZeroMinutesStartsNoThread) {
  testing::LogCapture logs;
  auto lock = std::make_shared<Lock>(0);
  bool made = false;
  auto thread = start_idle_lock(
      IdleLock(lock, Activity{}, nullptr), 0,
      [&]() -> std::unique_ptr<platform::IdleTime> {
        made = true;
        return nullptr;
      },
      system_clock());
  EXPECT_EQ(thread, nullptr);
  EXPECT_FALSE(made);
  EXPECT_TRUE(logs.contains("idle lock off"));
}

// An idle source that reports whatever the test set and counts the threads that asked.
class SetIdleTime final : public platform::IdleTime {
 public:
  explicit SetIdleTime(std::shared_ptr<std::atomic<int>> asked) : asked_(std::move(asked)) {}
  std::optional<double> seconds_since_input() override {
    asked_->fetch_add(1);
    return 1e9;
  }

 private:
  std::shared_ptr<std::atomic<int>> asked_;
};

TEST(IdleLock, TheThreadMakesItsSourceAndLocks) {
  testing::LogCapture logs;
  auto lock = std::make_shared<Lock>(1);
  auto asked = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> on_lock{false};
  {
    IdleLockThread thread(
        IdleLock(lock, Activity{}, [&] { on_lock = true; }),
        [asked] { return std::make_unique<SetIdleTime>(asked); }, system_clock(),
        std::chrono::milliseconds(1));
    // Stops by itself once locked: every later round only reads the flag.
    while (!on_lock.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(lock->locked.load());
  EXPECT_GE(asked->load(), 1);
  EXPECT_TRUE(logs.contains("locked after 1 min idle"));
  EXPECT_EQ(idle_lock_state(*lock), "on");
}

// What the settings page is told: off at 0 minutes, unavailable once the thread found no source
// of the idle time, else on.
TEST(IdleLock, TheStateTheSettingsPageIsTold) {
  EXPECT_EQ(idle_lock_state(Lock(0)), "off");
  auto lock = std::make_shared<Lock>(10);
  EXPECT_EQ(idle_lock_state(*lock), "on");  // before the thread has looked
  testing::LogCapture logs;
  {
    IdleLockThread thread(
        IdleLock(lock, Activity{}, nullptr), [] { return nullptr; }, system_clock(),
        std::chrono::milliseconds(1));
    while (lock->idle_watch.load() == IdleWatch::starting) std::this_thread::yield();
  }
  EXPECT_EQ(idle_lock_state(*lock), "unavailable");
  EXPECT_TRUE(logs.contains("idle time unknown here: the idle lock never locks"));
  EXPECT_FALSE(lock->locked.load());
}

}  // namespace
}  // namespace orvanta
