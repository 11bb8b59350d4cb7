// Waits for a state that other threads bring about (a chunk blocked on storage, a cache entry
// written by the blocking pool, a log line of an updater task): it looks every 2 ms and gives
// up at the limit, which guards against a hung test and is no clock the code under test reads.
// The limit is generous, so a loaded machine is only slower, never failed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvanta::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvanta::testing
