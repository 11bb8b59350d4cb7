/*
 * Latches hold coroutine replies until a test opens them, and LatchTable gives them out by name. A
 * waiter parks on a steady_timer set to the far future and registers a weak pointer to that timer;
 * open() marks the latch open and cancels every registered timer, which ends each pending wait.
 * closed() puts a fresh latch in place of one already opened, so a new fault can hold replies
 * again.
 */
#include "fake_service/latch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace orvanta::testing {

namespace asio = boost::asio;

void Latch::open() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    // The waiters are taken out under the lock and cancelled after it is released; a wait that
    // starts later sees open_ and returns at once.
    waiters.swap(waiters_);
  }
  // Cancelled on the timer's own executor (the connection's strand), never from this thread.
  for (const auto& weak : waiters) {
    if (auto timer = weak.lock()) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
}

bool Latch::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Latch::held() const {
  std::lock_guard lock(mutex_);
  // Only timers that are still alive count, so waits that have already ended are left out.
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
}

asio::awaitable<void> Latch::wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // The open check and the registration share one lock, so an open() can't slip in between them.
    if (open_) co_return;
    waiters_.push_back(timer);
  }
  // open() posts the cancel to this strand, so it runs only once this wait is pending.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<Latch> LatchTable::get(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (const auto& [n, latch] : latches_) {
    if (n == name) return latch;
  }
  latches_.emplace_back(name, std::make_shared<Latch>());
  return latches_.back().second;
}

std::shared_ptr<Latch> LatchTable::closed(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& [n, latch] : latches_) {
    if (n != name) continue;
    // Whoever still holds the old, opened latch keeps it; only later lookups get the new closed
    // one.
    if (latch->is_open()) latch = std::make_shared<Latch>();
    return latch;
  }
  latches_.emplace_back(name, std::make_shared<Latch>());
  return latches_.back().second;
}

std::vector<LatchTable::State> LatchTable::states() const {
  std::lock_guard lock(mutex_);
  std::vector<State> out;
  for (const auto& [name, latch] : latches_) out.push_back({name, latch->is_open(), latch->held()});
  return out;
}

void LatchTable::open_all() {
  std::vector<std::pair<std::string, std::shared_ptr<Latch>>> latches;
  {
    std::lock_guard lock(mutex_);
    // The table is left empty, so later get() or closed() calls create new, closed latches.
    latches.swap(latches_);
  }
  for (const auto& [name, latch] : latches) latch->open();
}

}  // namespace orvanta::testing
