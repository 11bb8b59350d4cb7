#include "base/backoff.h"

#include <cstdint>
#include <random>

namespace orvanta {

// Never inlined into a coroutine, which could keep the generator's thread-local address across
// a suspension (clang does) and go on with another thread's generator.
[[gnu::noinline]] std::chrono::milliseconds jitter(std::chrono::milliseconds up_to) {
  if (up_to.count() <= 0) return std::chrono::milliseconds(0);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, up_to.count());
  return std::chrono::milliseconds(pick(random));
}

}  // namespace orvanta
