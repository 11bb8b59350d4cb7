// The millisecond clock and the injected timer, under the manual clock: waits end exactly when
// the test moves the clock, never by themselves.
#include "base/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fakes/manual_clock.h"
#include "fakes/stepped_io.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

TEST(Clock, MillisecondsReadTheSameMonotonicClockAsSeconds) {
  const SystemClock system;
  const std::uint64_t ms = system.monotonic_ms();
  const std::uint64_t s = system.monotonic_now();
  EXPECT_GT(ms, 0u);
  // The seconds reading is taken between two millisecond readings, so it must lie between their
  // whole seconds.
  EXPECT_LE(ms / 1000, s);
  EXPECT_LE(s, system.monotonic_ms() / 1000);

  ManualClock manual;
  const std::uint64_t start = manual.monotonic_ms();
  EXPECT_EQ(start / 1000, manual.monotonic_now());
  manual.advance_ms(1500);
  EXPECT_EQ(manual.monotonic_ms(), start + 1500);
  EXPECT_EQ(manual.monotonic_now(), (start + 1500) / 1000);
  // advance counts whole seconds: 1500 ms + 2 s gives 3500 ms. Moving the wall clock back leaves
  // the monotonic reading unchanged.
  manual.advance(2);
  EXPECT_EQ(manual.monotonic_ms(), start + 3500);
  const std::uint64_t wall = manual.unix_now();
  manual.set_wall(wall - 100);
  EXPECT_EQ(manual.monotonic_ms(), start + 3500);
}

TEST(Timer, AWaitEndsWhenTheClockReachesItsDeadline) {
  ManualClock clock;
  SteppedIo io;
  auto task = [&]() -> asio::awaitable<std::uint64_t> {
    co_await clock.wait_for(400ms);
    co_return clock.monotonic_ms();
  };
  const std::uint64_t start = clock.monotonic_ms();
  auto end = io.spawn(task());
  io.step();
  // armed counts pending waits. 399 ms is one short of the deadline, so the wait stays pending
  // until the extra millisecond.
  EXPECT_EQ(clock.armed(), 1u);
  clock.advance_ms(399);
  io.step();
  EXPECT_FALSE(end->done());
  clock.advance_ms(1);
  io.step();
  ASSERT_TRUE(end->value);
  EXPECT_EQ(*end->value, start + 400);
  EXPECT_EQ(clock.armed(), 0u);
}

// A retry loop's back-offs (400 ms doubling, capped at 15 s) run in no real time at all.
TEST(Timer, BackOffsRunUnderTheManualClock) {
  ManualClock clock;
  SteppedIo io;
  std::vector<std::uint64_t> woke;
  const std::uint64_t start = clock.monotonic_ms();
  auto task = [&]() -> asio::awaitable<bool> {
    auto delay = 400ms;
    for (int i = 0; i < 7; ++i) {
      co_await clock.wait_for(delay);
      woke.push_back(clock.monotonic_ms() - start);
      delay = std::min<std::chrono::milliseconds>(delay * 2, 15s);
    }
    co_return true;
  };
  auto end = io.spawn(task());
  io.step();
  while (!end->done()) {
    clock.advance_ms(100);
    io.step();
  }
  // The delays are 400, 800, 1600, 3200, 6400 and 12800 ms, then 25600 capped to 15000. Their
  // running totals are the expected values. Every total is a multiple of the 100 ms steps, so each
  // wake lands exactly on its deadline.
  EXPECT_EQ(woke, (std::vector<std::uint64_t>{400, 1200, 2800, 6000, 12400, 25200, 40200}));
}

TEST(Timer, ADeadlineAlreadyPassedEndsAtOnceAndACancelledWaitThrows) {
  ManualClock clock;
  SteppedIo io;
  auto past = [&]() -> asio::awaitable<bool> {
    co_await clock.wait_until(clock.monotonic_ms() - 1);
    co_return true;
  };
  auto now = io.spawn(past());
  // A deadline one millisecond in the past completes on the first step with no clock movement.
  io.step();
  EXPECT_TRUE(now->value);

  asio::cancellation_signal cancel;
  auto forever = [&]() -> asio::awaitable<bool> {
    co_await clock.wait_for(std::chrono::hours(1));
    co_return true;
  };
  auto waiting = io.spawn(forever(), &cancel);
  io.step();
  EXPECT_EQ(clock.armed(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.step();
  EXPECT_TRUE(waiting->threw);
  // Cancelling disarms the wait. Moving the clock a full hour afterwards still gives the task no
  // value.
  EXPECT_EQ(clock.armed(), 0u);
  clock.advance(3600);
  io.step();
  EXPECT_FALSE(waiting->value);
}

// The product's timer on Asio's steady timer: a passed deadline ends at once, a far one ends
// only by cancellation.
TEST(Timer, TheSystemTimerEndsAtItsDeadlineOrWhenCancelled) {
  SteppedIo io;
  Timer& timer = system_timer();
  auto past = [&]() -> asio::awaitable<bool> {
    co_await timer.wait_for(0ms);
    co_return true;
  };
  auto now = io.spawn(past());
  // run_until waits in real time on the system timer. A zero delay must still complete.
  EXPECT_TRUE(io.run_until([&] { return now->done(); }));
  EXPECT_TRUE(now->value);

  asio::cancellation_signal cancel;
  auto far = [&]() -> asio::awaitable<bool> {
    co_await timer.wait_for(std::chrono::hours(1));
    co_return true;
  };
  auto waiting = io.spawn(far(), &cancel);
  // One step first, so the hour-long wait is armed before the cancellation reaches it.
  io.step();
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(io.run_until([&] { return waiting->done(); }));
  EXPECT_TRUE(waiting->threw);
}

}  // namespace
}  // namespace orvanta::testing
