/*
 * Settles a waiter once under its mutex, then wakes its coroutine through the one-slot channel and
 * runs any cleanup outside the lock. wait() reads a failed receive as a cancellation.
 */
#include "base/waiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvanta::detail {

bool Waiter::settle(int outcome) {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(mutex_);
    if (outcome_ != kPending) return false;
    outcome_ = outcome;
    cleanup.swap(cleanup_);
  }
  // Posts the wake-up to the waiter's executor; never resumes it here.
  wake_.try_send(boost::system::error_code{});
  if (cleanup) cleanup();
  return true;
}

int Waiter::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void Waiter::on_settled(std::function<void()> cleanup) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_ == kPending) {
      cleanup_ = std::move(cleanup);
      return;
    }
  }
  cleanup();
}

asio::awaitable<int> Waiter::wait() {
  auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  // A receive error means the awaiting coroutine was cancelled. settle(kCancelled) loses when a
  // grant already landed, so outcome() returns the winner.
  if (ec) settle(kCancelled);
  co_return outcome();
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace orvanta::detail
