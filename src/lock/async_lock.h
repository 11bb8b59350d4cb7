// An asynchronous lock for coroutines: waiters queue in order and resume on their own
// executor; no thread blocks. Used where a whole sign-in or owner authentication must run
// one at a time. Any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace orvanta {

class AsyncLock {
 public:
  // Releases the lock when it goes.
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<Guard> acquire();
  // Takes the lock only when it is free.
  bool try_acquire();

 private:
  void release();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace orvanta
