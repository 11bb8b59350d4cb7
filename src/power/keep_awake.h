// The keep-awake thread: every 5 seconds it reads Activity and, while transfers run and for
// 45 seconds after the last one, holds off idle sleep through the platform's power inhibitor.
// It owns its hold alone. (The Mac also declares user-initiated process activity here; Linux
// has nothing of the kind, so there is nothing to begin or end.)
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "platform/power.h"
#include "power/activity.h"

namespace orvanta {

inline constexpr std::string_view kKeepAwakeReason = "Orvanta is transferring files";
inline constexpr std::chrono::seconds kKeepAwakePeriod{5};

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
};

// Starts the detached keep-awake thread; the inhibitor and the clock must outlive the process.
// The sleep between passes is injectable for tests.
void start_keep_awake(Activity activity, platform::PowerInhibitor& inhibitor, const Clock& clock,
                      std::function<void(std::chrono::seconds)> sleep = {});

}  // namespace orvanta
