#include "power/keep_awake.h"

#include "base/guarded.h"
#include "base/log.h"

namespace orvanta {

KeepAwake::KeepAwake(Activity activity, platform::PowerInhibitor& inhibitor, const Clock& clock)
    : activity_(std::move(activity)), inhibitor_(&inhibitor), clock_(&clock) {}

void KeepAwake::pass() {
  const bool busy = activity_.busy(clock_->monotonic_now());
  if (busy && !busy_) {
    auto hold = inhibitor_->hold(kKeepAwakeReason);
    if (!hold) {
      // Stays idle, so the next pass tries again; the log hears of it once an hour at most.
      const std::uint64_t now = clock_->monotonic_now();
      if (!refusal_logged_ || now - *refusal_logged_ >= kRefusedHoldLogSeconds) {
        refusal_logged_ = now;
        log::warn(log::Target::power, "couldn't keep this computer awake (logind: {})", hold.error());
      }
      return;
    }
    hold_ = std::move(*hold);
    busy_ = true;
    log::info(log::Target::power, "transfers running: keeping this computer awake");
  } else if (!busy && busy_) {
    hold_.reset();
    busy_ = false;
    log::info(log::Target::power, "transfers finished: this computer may sleep again");
  }
}

KeepAwakeThread::KeepAwakeThread(Activity activity, platform::PowerInhibitor& inhibitor,
                                 const Clock& clock, std::chrono::milliseconds period)
    : thread_([this, keeper = KeepAwake(std::move(activity), inhibitor, clock), period]() mutable {
        run(std::move(keeper), period);
      }) {}

KeepAwakeThread::~KeepAwakeThread() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void KeepAwakeThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void KeepAwakeThread::run(KeepAwake keeper, std::chrono::milliseconds period) {
  guarded(
      "keep-awake thread",
      [&] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
          lock.unlock();
          guarded(
              "keep-awake pass", [&] { keeper.pass(); }, log::Target::power);
          lock.lock();
        }
      },
      log::Target::power);
  // keeper goes with this frame, and its hold with it.
}

}  // namespace orvanta
