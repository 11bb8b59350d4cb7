/*
 * Turns Activity into a held or released power hold. Each pass compares the busy state with busy_
 * and acts only when the two differ. A refused hold leaves busy_ false, so the next pass asks
 * again. The thread owns one KeepAwake inside its body, so the hold ends when that body ends.
 */
#include "power/keep_awake.h"

#include "base/guarded.h"
#include "base/log.h"

namespace orvanta {

KeepAwake::KeepAwake(Activity activity, platform::PowerInhibitor& inhibitor, const Clock& clock)
    : activity_(std::move(activity)), inhibitor_(&inhibitor), clock_(&clock) {}

void KeepAwake::pass() {
  const bool busy = activity_.busy(clock_->monotonic_now());
  // Only the two transitions act. A pass that finds the state unchanged keeps the current hold or
  // its absence.
  if (busy && !busy_) {
    auto hold = inhibitor_->hold(kKeepAwakeReason);
    if (!hold) {
      // Stays idle, so the next pass tries again; the log hears of it once an hour at most.
      const std::uint64_t now = clock_->monotonic_now();
      // The first refusal is always logged. With refusals at 100, 3000 and 3700, the ones at 100
      // and 3700 are logged, because 2900 is under 3600.
      if (!refusal_logged_ || now - *refusal_logged_ >= kRefusedHoldLogSeconds) {
        refusal_logged_ = now;
        log::warn(log::Target::power, "couldn't keep this computer awake (logind: {})",
                  hold.error());
      }
      return;
    }
    hold_ = std::move(*hold);
    busy_ = true;
    log::info(log::Target::power, "transfers running: keeping this computer awake");
  } else if (!busy && busy_) {
    // Dropping the hold releases the inhibit.
    hold_.reset();
    busy_ = false;
    log::info(log::Target::power, "transfers finished: this computer may sleep again");
  }
}

KeepAwakeThread::KeepAwakeThread(Activity activity, platform::PowerInhibitor& inhibitor,
                                 const Clock& clock, std::chrono::milliseconds period)
    : thread_([keeper = KeepAwake(std::move(activity), inhibitor, clock),
               period](PeriodicThread::Pacer& pacer) mutable {
        guarded(
            "keep-awake thread",
            [&] {
              // A pass runs each period until pacer.next returns false.
              while (pacer.next(period)) {
                guarded(
                    "keep-awake pass", [&] { keeper.pass(); }, log::Target::power);
              }
            },
            log::Target::power);
        // keeper goes with the thread's body, and its hold with it.
      }) {}

}  // namespace orvanta
