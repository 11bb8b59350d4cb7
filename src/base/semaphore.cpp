#include "base/semaphore.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "base/waiter.h"

namespace orvanta {
namespace {
constexpr int kGranted = 1;
}  // namespace

struct Permits::State {
  struct Queued {
    std::size_t n;
    std::shared_ptr<detail::Waiter> waiter;
  };

  mutable std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t available = 0;
  std::deque<Queued> queue;

  // Grants the queue's head while its request fits. Called with mutex held; settling only
  // posts the waiter's wake-up, so no waiter runs here.
  void grant_locked() {
    while (!queue.empty() && queue.front().n <= available) {
      Queued head = std::move(queue.front());
      queue.pop_front();
      if (head.waiter->settle(kGranted)) available -= head.n;
    }
  }
  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    available += n;
    grant_locked();
  }
  // A waiter that gave up: out of the queue, and the ones behind it may now fit.
  void forget(const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(mutex);
    std::erase_if(queue, [&](const Queued& q) { return q.waiter == waiter; });
    grant_locked();
  }
};

Permits::Permits(Permits&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permits& Permits::operator=(Permits&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permits::~Permits() {
  release();
}

void Permits::release() noexcept {
  if (state_ && count_ > 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<Permits::State>()) {
  state_->capacity = permits;
  state_->available = permits;
}

asio::awaitable<Permits> Semaphore::acquire(std::size_t n) {
  const auto state = state_;
  n = std::min(n, state->capacity);
  auto waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->queue.empty() && n <= state->available) {
      state->available -= n;
      co_return Permits(state, n);
    }
    state->queue.push_back({n, waiter});
  }
  // A grant that wins the race with a cancellation is kept: the caller's next suspension
  // throws, and the permits go back as it unwinds.
  if (co_await waiter->wait() == kGranted) co_return Permits(state, n);
  state->forget(waiter);
  detail::throw_cancelled();
}

std::optional<Permits> Semaphore::try_acquire(std::size_t n) {
  n = std::min(n, state_->capacity);
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || n > state_->available) return std::nullopt;
  state_->available -= n;
  return Permits(state_, n);
}

std::size_t Semaphore::capacity() const {
  return state_->capacity;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace orvanta
