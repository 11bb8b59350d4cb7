#include "base/clock.h"

#include <chrono>

namespace orvanta {

std::uint64_t SystemClock::unix_now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t SystemClock::monotonic_now() const {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Shifted by one so that 0 stays free to mean "never".
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
         1;
}

std::uint64_t SystemClock::monotonic_ms() const {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // Shifted by one second, as monotonic_now() is, so that both read the same instant.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
         1000;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace orvanta
