// One coroutine waiting to be woken once: the building block of the timer, the semaphore, the
// channel and the result slot. Whoever settles it first (a grant, a value, a deadline, a
// cancellation) decides the outcome; later settles do nothing.
//
// Threads: settle() and on_settled() from any thread; wait() by the one coroutine that made the
// waiter, on any executor (it is woken through a thread-safe channel, never inline).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace orvanta::detail {

namespace asio = boost::asio;

class Waiter {
 public:
  static constexpr int kPending = 0;
  static constexpr int kCancelled = -1;

  explicit Waiter(const asio::any_io_executor& executor) : wake_(executor, 1) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Sets the outcome (not kPending) and wakes the coroutine; false when already settled.
  bool settle(int outcome);
  int outcome() const;
  // Runs after the first settle (at once when already settled): frees what a deadline holds.
  void on_settled(std::function<void()> cleanup);
  // Waits for the outcome. When the awaiting coroutine is cancelled first, settles kCancelled
  // (unless another outcome won the race) and returns whichever outcome won.
  asio::awaitable<int> wait();

  asio::any_io_executor executor() { return wake_.get_executor(); }

 private:
  mutable std::mutex mutex_;
  int outcome_ = kPending;
  std::function<void()> cleanup_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Thrown into a coroutine whose wait was cancelled, as Asio's own operations do.
[[noreturn]] void throw_cancelled();

}  // namespace orvanta::detail
