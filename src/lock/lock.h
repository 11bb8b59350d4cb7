// The app's lock: the locked flag and the idle-lock minutes. Shared by reference; the flag is
// read and written with sequentially consistent operations from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/semaphore.h"

namespace orvanta {

struct Lock {
  explicit Lock(std::uint64_t minutes) : idle_minutes(minutes) {}

  std::atomic<bool> locked{false};
  const std::uint64_t idle_minutes;  // 0: the idle lock is off
  // One owner authentication at a time: a second unlock waits, then finds the state anew.
  Semaphore owner_auth_flight{1};
};

}  // namespace orvanta
