// Time as the host sees it. Durations and time-outs read the monotonic clock; stored and
// reported times are Unix seconds. Injected everywhere a duration matters, so tests never sleep.
#pragma once

#include <cstdint>

namespace orvanta {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
  virtual std::uint64_t unix_now() const = 0;
  // Whole seconds on the monotonic clock, never 0, never going back.
  virtual std::uint64_t monotonic_now() const = 0;
  // Milliseconds on the same monotonic clock, never 0, never going back; monotonic_ms() / 1000
  // is monotonic_now(). For the short waits of transfers (batch deadlines, back-offs).
  virtual std::uint64_t monotonic_ms() const = 0;
};

// The real clocks. Thread-safe; holds no state.
class SystemClock final : public Clock {
 public:
  std::uint64_t unix_now() const override;
  std::uint64_t monotonic_now() const override;
  std::uint64_t monotonic_ms() const override;
};

// One process-wide system clock, for code that has no clock injected.
const Clock& system_clock();

}  // namespace orvanta
