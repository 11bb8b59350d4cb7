/*
 * The idle lock, as a round function and a thread that feeds it. Each IdleLock round weighs input
 * idleness and transfer activity against thresholds and may set the shared locked flag.
 * IdleLockThread builds the platform idle-time source on its own thread and records whether one
 * exists. It then runs a round every period, using the monotonic clock.
 */
#include "lock/idle_lock.h"

#include <utility>

#include "base/log.h"

namespace orvanta {

namespace {
std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  // The age is clamped to zero when then is not earlier than now, so a timestamp ahead of the
  // clock never underflows into a huge age.
  return now > then ? now - then : 0;
}
}  // namespace

IdleLock::IdleLock(std::shared_ptr<Lock> lock, Activity activity, std::function<void()> on_lock)
    : lock_(std::move(lock)),
      activity_(std::move(activity)),
      threshold_s_(static_cast<double>(lock_->idle_minutes) * 60.0),
      on_lock_(std::move(on_lock)) {}

IdleVerdict IdleLock::idle_round(std::uint64_t now, std::optional<double> idle_s) {
  if (lock_->locked.load()) return IdleVerdict::already_locked;
  if (!idle_s || *idle_s < threshold_s_) return IdleVerdict::recent_input;
  const std::uint64_t seen = activity_.last_seen->load();
  // A seen value of 0 means no transfer was ever recorded. A transfer in flight holds the lock off
  // only while its last sign of life is under 900 s old; one last seen 1000 s ago falls through
  // and, being past the quiet period as well, locks.
  if (activity_.in_flight->load() != 0 && seen != 0 && age(now, seen) < kStalledTransferSeconds) {
    return IdleVerdict::transfer_moving;
  }
  if (seen != 0 && age(now, seen) < kTransferQuietSeconds) return IdleVerdict::recent_transfer;
  lock_->locked.store(true);
  log::info(log::Target::lock, "locked after {} min idle", lock_->idle_minutes);
  if (on_lock_) on_lock_();
  return IdleVerdict::lock;
}

void IdleLock::source_found(bool found) {
  lock_->idle_watch.store(found ? IdleWatch::watching : IdleWatch::unavailable);
}

std::string_view idle_lock_state(const Lock& lock) {
  if (lock.idle_minutes == 0) return "off";
  return lock.idle_watch.load() == IdleWatch::unavailable ? "unavailable" : "on";
}

IdleLockThread::IdleLockThread(IdleLock idle, platform::IdleTimeFactory make_idle_time,
                               const Clock& clock, std::chrono::milliseconds period)
    : thread_([idle = std::move(idle), make = std::move(make_idle_time), &clock,
               period](PeriodicThread::Pacer& pacer) mutable {
        std::unique_ptr<platform::IdleTime> source = make ? make() : nullptr;
        if (!source)
          log::info(log::Target::lock, "idle time unknown here: the idle lock never locks");
        // This runs before the first round, so idle_lock_state reads "unavailable" as soon as the
        // thread finds no source.
        idle.source_found(source != nullptr);
        while (pacer.next(period)) {
          idle.idle_round(clock.monotonic_now(),
                          source ? source->seconds_since_input() : std::nullopt);
        }
      }) {}

std::unique_ptr<IdleLockThread> start_idle_lock(IdleLock idle, std::uint64_t minutes,
                                                platform::IdleTimeFactory make_idle_time,
                                                const Clock& clock) {
  // Zero minutes starts no thread, so the lock never locks through idleness and the caller holds
  // nothing to stop.
  if (minutes == 0) {
    log::info(log::Target::lock, "idle lock off");
    return nullptr;
  }
  log::info(log::Target::lock, "idle lock after {} min", minutes);
  return std::make_unique<IdleLockThread>(std::move(idle), std::move(make_idle_time), clock);
}

}  // namespace orvanta
