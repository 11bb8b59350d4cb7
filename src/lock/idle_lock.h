// The idle lock: every 15 seconds a round reads how long the person has not touched the
// machine and, past the threshold and with no transfer moving, locks the app, closes every
// preview and shows the lock page. It never unlocks.
//
// A request counts as moving only while its last sign of life (last_seen) is younger than
// 900 s: a request that stalled for good must not hold the lock off for ever, while page-driven
// transfers refresh last_seen with every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/periodic_thread.h"
#include "base/app_lock.h"
#include "platform/idle_time.h"
#include "power/activity.h"

namespace orvanta {

inline constexpr std::chrono::seconds kIdleRoundPeriod{15};
inline constexpr std::uint64_t kStalledTransferSeconds = 900;

enum class IdleVerdict {
  already_locked,
  recent_input,     // or the idle time is unknown
  transfer_moving,  // in_flight, with a sign of life within the cap
  recent_transfer,  // within 45 s of the last transfer request
  lock,
};

class IdleLock {
 public:
  // on_lock runs after the flag is set and logged: close the previews, show the lock page.
  IdleLock(std::shared_ptr<Lock> lock, Activity activity, std::function<void()> on_lock);

  // One round at monotonic second now with the seconds since the last input (nothing:
  // unknown). Locks when the verdict is lock.
  IdleVerdict idle_round(std::uint64_t now, std::optional<double> idle_s);

  // Records whether the thread has a source of the idle time at all.
  void source_found(bool found);

 private:
  std::shared_ptr<Lock> lock_;
  Activity activity_;
  double threshold_s_;
  std::function<void()> on_lock_;
};

// The idle-lock thread: makes its idle-time source on itself, then runs a round every period
// until stopped. The destructor stops and joins it.
class IdleLockThread {
 public:
  IdleLockThread(IdleLock idle, platform::IdleTimeFactory make_idle_time, const Clock& clock,
                 std::chrono::milliseconds period = kIdleRoundPeriod);
  void stop() { thread_.stop(); }

 private:
  PeriodicThread thread_;
};

// Logs "idle lock off" for 0 minutes and returns nothing; else logs the minutes and starts
// the thread.

// "off" (0 minutes), "unavailable" (no source of the idle time here) or "on".
std::string_view idle_lock_state(const Lock& lock);
std::unique_ptr<IdleLockThread> start_idle_lock(IdleLock idle, std::uint64_t minutes,
                                                platform::IdleTimeFactory make_idle_time,
                                                const Clock& clock);

}  // namespace orvanta
