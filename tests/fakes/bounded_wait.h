// Deadlines for the waits of tests on work they do not step themselves (a coroutine's result
// from another thread, a condition a product thread signals). At the limit the wait throws,
// naming what it waited for and what `seen()` reports then, and GoogleTest fails the test with
// that message, long before CTest's limit would end the program without saying why. The failure
// is also recorded (and printed) at once, before the unwinding, whose destructors may wait on the
// same hung work (a std::async future's does). The limit guards against a hung test and is no
// clock the code under test reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta::testing {

inline constexpr std::chrono::seconds kWaitLimit{120};

class WaitExpired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Seen = std::function<std::string()>;

// Records the failure and returns the exception to throw.
inline WaitExpired expired(std::string_view what, std::chrono::milliseconds limit,
                           const Seen& seen) {
  std::string message = "gave up after " + std::to_string(limit.count()) + " ms waiting for ";
  message += what;
  message += "; last saw ";
  message += seen ? seen() : std::string("nothing");
  ADD_FAILURE() << message;
  return WaitExpired(message);
}

// The future's value once it is ready.
template <class T>
T get_within(std::future<T>&& future, std::string_view what, const Seen& seen = {},
             std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    throw expired(what, limit, seen);
  }
  return future.get();
}

// Waits on cv (with lock held) until done() holds.
template <class Done>
void wait_within(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done,
                 std::string_view what, const Seen& seen = {},
                 std::chrono::milliseconds limit = kWaitLimit) {
  if (!cv.wait_for(lock, limit, done)) throw expired(what, limit, seen);
}

}  // namespace orvanta::testing
