// A timer whose waits end at once: it moves its ManualClock to each deadline and notes how
// long every wait was, so back-offs are checked without anyone sleeping or stepping the clock.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/timer.h"
#include "base/waiter.h"
#include "fakes/manual_clock.h"

namespace orvanta::testing {

class InstantTimer final : public Timer {
 public:
  explicit InstantTimer(ManualClock& clock) : clock_(clock) {}

  const Clock& clock() const override { return clock_; }
  void arm(std::uint64_t deadline_ms, std::shared_ptr<detail::Waiter> waiter,
           int outcome) override {
    const std::uint64_t now = clock_.monotonic_ms();
    const std::uint64_t wait = deadline_ms > now ? deadline_ms - now : 0;
    {
      std::lock_guard lock(mutex_);
      waits_.emplace_back(wait);
    }
    clock_.advance_ms(wait);
    waiter->settle(outcome);
  }

  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace orvanta::testing
