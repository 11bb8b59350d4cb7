// The shared record of transfer activity: when a transfer request last started or ended, and
// how many are being served now. Written by the router for every transfer request; read by the
// keep-awake thread, the idle lock and the update restart guard. Lock-free; any thread.
//
// Times are seconds on the monotonic clock (Clock::monotonic_now), so a wall clock that is set
// back can neither hold the machine awake nor keep the app unlocked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"

namespace orvanta {

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

SharedCounter new_shared_counter();

// How long after the last transfer request the host still counts as busy.
inline constexpr std::uint64_t kTransferQuietSeconds = 45;

struct Activity {
  SharedCounter last_seen = new_shared_counter();  // 0: no transfer yet
  SharedCounter in_flight = new_shared_counter();

  // Busy while a transfer runs, or within 45 s of the last start or end of one. A clock that
  // reads earlier than last_seen counts as no time passed.
  bool busy(std::uint64_t monotonic_now) const;
};

// Counts one transfer request in when made, and out when dropped. Move-only.
class TransferGuard {
 public:
  TransferGuard(const Activity& activity, const Clock& clock);
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  TransferGuard(TransferGuard&& other) noexcept;
  TransferGuard& operator=(TransferGuard&&) = delete;
  ~TransferGuard();

 private:
  SharedCounter last_seen_;
  SharedCounter in_flight_;
  const Clock* clock_;
};

}  // namespace orvanta
