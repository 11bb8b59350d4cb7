/*
 * A coroutine lock made of a mutex-guarded held flag and a queue of resume callbacks. Each
 * callback posts its suspended coroutine back to that coroutine's own executor. release hands the
 * lock straight to the oldest waiter, so it is never free between owners.
 */
#include "lock/async_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_executor.hpp>

#include <memory>

namespace orvanta {

namespace asio = boost::asio;

bool AsyncLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (try_acquire()) co_return Guard(this);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, executor] {
          asio::post(executor, [shared] { (*shared)(); });
        };
        {
          std::lock_guard lock(mutex_);
          // The flag is checked again under the mutex, because the lock may have been released
          // since try_acquire; if so, it is taken here and the coroutine resumes at once.
          if (held_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          held_ = true;
        }
        resume();
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter; it stays held.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace orvanta
