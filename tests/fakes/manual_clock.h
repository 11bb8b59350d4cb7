// A clock that moves only when a test moves it.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace orvanta::testing {

class ManualClock final : public Clock {
 public:
  std::uint64_t unix_now() const override { return unix_.load(); }
  std::uint64_t monotonic_now() const override { return mono_.load(); }

  void advance(std::uint64_t seconds) {
    unix_ += seconds;
    mono_ += seconds;
  }
  // Sets the wall clock only, as a user or NTP would; the monotonic clock is unaffected.
  void set_wall(std::uint64_t unix_seconds) { unix_ = unix_seconds; }

 private:
  std::atomic<std::uint64_t> unix_{1'700'000'000};
  std::atomic<std::uint64_t> mono_{1000};
};

}  // namespace orvanta::testing
