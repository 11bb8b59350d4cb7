// The app's lock: the locked flag and the idle-lock minutes, which the lock module sets and the
// session check, the menu and the main window read. Shared by reference; the flag is
// read and written with sequentially consistent operations from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/semaphore.h"

namespace orvanta {

// Whether the idle-lock thread found a source of the idle time; the settings page tells the
// person when it found none.
enum class IdleWatch : std::uint8_t { starting, watching, unavailable };

struct Lock {
  explicit Lock(std::uint64_t minutes) : idle_minutes(minutes) {}

  std::atomic<bool> locked{false};
  const std::uint64_t idle_minutes;  // 0: the idle lock is off
  std::atomic<IdleWatch> idle_watch{IdleWatch::starting};
  // One owner authentication at a time: a second unlock waits, then finds the state anew.
  Semaphore owner_auth_flight{1};
};

}  // namespace orvanta
