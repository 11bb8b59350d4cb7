/*
 * Keeps the shared transfer counters: each TransferGuard raises in_flight and stamps last_seen
 * when made, stamps again and lowers the count when dropped, and busy reads both counters. A
 * moved-from guard holds null pointers and changes nothing.
 */
#include "power/activity.h"

namespace orvanta {

SharedCounter new_shared_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

bool Activity::busy(std::uint64_t monotonic_now) const {
  if (in_flight->load() != 0) return true;
  const std::uint64_t seen = last_seen->load();
  if (seen == 0) return false;
  // Example: seen 100, now 130 gives 30, which is under 45, so busy; now 150 gives 50, so not
  // busy.
  const std::uint64_t elapsed = monotonic_now > seen ? monotonic_now - seen : 0;
  return elapsed < kTransferQuietSeconds;
}

TransferGuard::TransferGuard(const Activity& activity, const Clock& clock)
    : last_seen_(activity.last_seen), in_flight_(activity.in_flight), clock_(&clock) {
  in_flight_->fetch_add(1);
  last_seen_->store(clock_->monotonic_now());
}

TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : last_seen_(std::move(other.last_seen_)),
      in_flight_(std::move(other.in_flight_)),
      clock_(other.clock_) {}

TransferGuard::~TransferGuard() {
  if (!in_flight_) return;  // moved from
  // The stamp comes before the decrement, so a reader that sees the count fall also sees the fresh
  // time.
  last_seen_->store(clock_->monotonic_now());
  in_flight_->fetch_sub(1);
}

}  // namespace orvanta
