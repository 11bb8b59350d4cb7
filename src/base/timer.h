// Waits on the monotonic clock, injected like the clock itself: the product uses system_timer(),
// tests a ManualClock (tests/fakes/manual_clock.h), whose waits end only when the test moves
// the clock, so back-offs and batch deadlines are tested without sleeping.
//
// Threads: any coroutine on any executor may wait; arm() is called from any thread. A wait
// resumes on the waiting coroutine's own executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/waiter.h"

namespace orvanta {

namespace asio = boost::asio;

class Timer {
 public:
  virtual ~Timer() = default;
  // The clock whose monotonic_ms() the deadlines are read on.
  virtual const Clock& clock() const = 0;
  // Settles waiter with outcome once monotonic_ms() reaches deadline_ms (at once when it has),
  // unless something else settles it first. The primitives' building block.
  virtual void arm(std::uint64_t deadline_ms, std::shared_ptr<detail::Waiter> waiter,
                   int outcome) = 0;

  // Completes once monotonic_ms() has reached deadline_ms. A cancelled wait throws
  // operation_aborted, as Asio's timers do.
  asio::awaitable<void> wait_until(std::uint64_t deadline_ms);
  // The same, for a duration from now.
  asio::awaitable<void> wait_for(std::chrono::milliseconds duration);
  // monotonic_ms() + duration
  std::uint64_t deadline_in(std::chrono::milliseconds duration) const;
};

// Waits for real on the steady clock (Asio timers), reading system_clock(). Thread-safe.
Timer& system_timer();

}  // namespace orvanta
