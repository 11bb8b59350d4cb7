// Waits between the tries of a request: a delay that doubles from a first one up to a cap, and a
// random part to add, so that tries refused together do not come back in step. Any thread.
#pragma once

#include <chrono>

namespace orvanta {

struct Backoff {
  std::chrono::milliseconds first;
  std::chrono::milliseconds most;

  // The delay before retry number `retry` + 1 (0 is the first retry): first doubled `retry`
  // times, at most `most`.
  constexpr std::chrono::milliseconds delay(unsigned retry) const {
    std::chrono::milliseconds d = first;
    for (unsigned i = 0; i < retry && d < most; ++i) d *= 2;
    return d < most ? d : most;
  }
};

// A random duration from 0 to up_to, both included (0 when up_to is not positive).
std::chrono::milliseconds jitter(std::chrono::milliseconds up_to);

}  // namespace orvanta
