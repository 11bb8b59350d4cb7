// A clock that moves only when a test moves it, and the timer that goes with it: a wait ends
// when advance() or advance_ms() reaches its deadline, never by itself, so nothing sleeps.
// Thread-safe: a test thread moves it while tasks on an io_context wait on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"

namespace orvanta::testing {

class ManualClock final : public Clock, public Timer {
 public:
  std::uint64_t unix_now() const override { return unix_ms_.load() / 1000; }
  std::uint64_t monotonic_now() const override { return mono_ms_.load() / 1000; }
  std::uint64_t monotonic_ms() const override { return mono_ms_.load(); }

  const Clock& clock() const override { return *this; }
  void arm(std::uint64_t deadline_ms, std::shared_ptr<detail::Waiter> waiter,
           int outcome) override {
    {
      std::lock_guard lock(mutex_);
      if (deadline_ms > mono_ms_.load()) {
        armed_.push_back({deadline_ms, std::move(waiter), outcome});
        return;
      }
    }
    waiter->settle(outcome);
  }

  void advance(std::uint64_t seconds) { advance_ms(seconds * 1000); }
  // Moves both clocks on and ends every wait whose deadline has come, earliest first.
  void advance_ms(std::uint64_t ms) {
    std::vector<Armed> due;
    {
      std::lock_guard lock(mutex_);
      unix_ms_ += ms;
      const std::uint64_t now = mono_ms_ += ms;
      auto split = std::stable_partition(armed_.begin(), armed_.end(),
                                         [now](const Armed& a) { return a.deadline > now; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(armed_.end()));
      armed_.erase(split, armed_.end());
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Armed& a, const Armed& b) { return a.deadline < b.deadline; });
    for (auto& a : due) a.waiter->settle(a.outcome);
  }
  // Sets the wall clock only, as a user or NTP would; the monotonic clock is unaffected.
  void set_wall(std::uint64_t unix_seconds) { unix_ms_ = unix_seconds * 1000; }
  // Lets go of every wait still armed, unfired: a wait's channel must go while the executor it
  // was made on is still there, so a fixture whose run time goes first calls this before.
  void drop_armed() {
    std::vector<Armed> gone;
    std::lock_guard lock(mutex_);
    gone.swap(armed_);
  }

  // Waits whose deadline has not come and that nothing else has ended.
  std::size_t armed() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(armed_.begin(), armed_.end(), [](const Armed& a) {
      return a.waiter->outcome() == detail::Waiter::kPending;
    }));
  }

 private:
  struct Armed {
    std::uint64_t deadline;
    std::shared_ptr<detail::Waiter> waiter;
    int outcome;
  };
  std::atomic<std::uint64_t> unix_ms_{1'700'000'000'000};
  std::atomic<std::uint64_t> mono_ms_{1'000'000};
  mutable std::mutex mutex_;
  std::vector<Armed> armed_;
};

}  // namespace orvanta::testing
