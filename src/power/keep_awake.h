// The keep-awake thread: every 5 seconds it reads Activity and, while transfers run and for
// 45 seconds after the last one, holds off idle sleep through the platform's power inhibitor.
// It owns its hold alone. (The Mac also declares user-initiated process activity here; Linux
// has nothing of the kind, so there is nothing to begin or end.)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/periodic_thread.h"
#include "platform/power.h"
#include "power/activity.h"

namespace orvanta {

inline constexpr std::string_view kKeepAwakeReason = "Orvanta is transferring files";
inline constexpr std::chrono::seconds kKeepAwakePeriod{5};
// A hold that can't be had (no system bus) is still tried every pass, but said at most this
// often: once, then once an hour.
inline constexpr std::uint64_t kRefusedHoldLogSeconds = 3600;

// One pass after another; the thread calls pass() every 5 seconds. Not thread-safe: one
// caller only.
class KeepAwake {
 public:
  KeepAwake(Activity activity, platform::PowerInhibitor& inhibitor, const Clock& clock);

  void pass();
  bool holding() const { return busy_; }

 private:
  Activity activity_;
  platform::PowerInhibitor* inhibitor_;
  const Clock* clock_;
  bool busy_ = false;
  std::unique_ptr<platform::PowerHold> hold_;
  std::optional<std::uint64_t> refusal_logged_;  // monotonic seconds of the last refusal said
};

// The keep-awake thread and its owner: a pass every period until the owner stops it. The
// destructor stops and joins the thread (its hold is released then), so the thread never
// outlives the inhibitor, the clock or the log. Held by the application handle, which is
// destroyed before them. stop() may be called from any thread, more than once.
class KeepAwakeThread {
 public:
  KeepAwakeThread(Activity activity, platform::PowerInhibitor& inhibitor, const Clock& clock,
                  std::chrono::milliseconds period = kKeepAwakePeriod);

  void stop() { thread_.stop(); }

 private:
  PeriodicThread thread_;
};

}  // namespace orvanta
