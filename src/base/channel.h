// A bounded queue between tasks: the upload's chunk channel (2 chunks, from the chunk route to
// the storage PUT's body), the finalize queue (512 requests, to one batcher).
//
// send() waits while the queue is full and receive() while it is empty, each side in arrival
// order. close() (from either side) ends it: waiting and later sends fail and drop their value,
// receivers take what is still queued and then nothing. receive_until() also gives up at a
// deadline on an injected Timer, for "the next one, or the deadline, whichever comes first".
//
// Threads: any coroutine on any executor (the io_context may run many threads); try_send,
// try_receive and close from any thread. A cancelled send or receive throws operation_aborted
// and leaves the queue as if it had never waited; a value it had already been handed is kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/timer.h"
#include "base/waiter.h"

namespace orvanta {

namespace asio = boost::asio;

template <class T>
class Channel {
 public:
  // capacity: values queued before send() waits; at least 1.
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = std::max<std::size_t>(capacity, 1);
  }

  // Queues value, waiting for room. true once it is queued (or handed to a receiver); false
  // when the channel is closed, the value then dropped.
  asio::awaitable<bool> send(T value) {
    const auto state = state_;
    auto wait = std::make_shared<SendWait>();
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return false;
      if (state->offer_locked(value)) co_return true;
      wait->waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
      wait->value.emplace(std::move(value));
      state->senders.push_back(wait);
    }
    const int outcome = co_await wait->waiter->wait();
    if (outcome == kDelivered) co_return true;
    if (outcome == kClosed) co_return false;
    state->forget(wait);
    detail::throw_cancelled();
  }

  // Queues value when there is room now; else false and value stays with the caller.
  bool try_send(T& value) {
    std::lock_guard lock(state_->mutex);
    return !state_->closed && state_->offer_locked(value);
  }

  // The next value, waiting for one; nothing once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() { return receive_impl(nullptr, 0); }
  // The same, but nothing also when timer reaches deadline_ms first.
  asio::awaitable<std::optional<T>> receive_until(Timer& timer, std::uint64_t deadline_ms) {
    return receive_impl(&timer, deadline_ms);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return state_->take_locked();
  }

  void close() {
    std::deque<std::shared_ptr<SendWait>> senders;
    std::deque<std::shared_ptr<ReceiveWait>> receivers;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders.swap(state_->senders);
      receivers.swap(state_->receivers);
    }
    for (auto& s : senders) s->waiter->settle(kClosed);
    for (auto& r : receivers) r->waiter->settle(kClosed);
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {  // values queued
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  static constexpr int kDelivered = 1;
  static constexpr int kClosed = 2;
  static constexpr int kTimedOut = 3;

  // A waiting side's value is touched only under the channel's mutex.
  struct SendWait {
    std::shared_ptr<detail::Waiter> waiter;
    std::optional<T> value;
  };
  struct ReceiveWait {
    std::shared_ptr<detail::Waiter> waiter;
    std::optional<T> value;
  };

  struct State {
    mutable std::mutex mutex;
    std::size_t capacity = 1;
    bool closed = false;
    std::deque<T> items;
    std::deque<std::shared_ptr<SendWait>> senders;
    std::deque<std::shared_ptr<ReceiveWait>> receivers;

    // Hands value to the first receiver still waiting, or queues it when there is room.
    bool offer_locked(T& value) {
      while (!receivers.empty()) {
        auto r = std::move(receivers.front());
        receivers.pop_front();
        if (r->waiter->settle(kDelivered)) {
          r->value.emplace(std::move(value));
          return true;
        }
      }
      if (items.size() >= capacity) return false;
      items.push_back(std::move(value));
      return true;
    }
    // The front value; a waiting sender's value takes the place it leaves.
    std::optional<T> take_locked() {
      if (items.empty()) return std::nullopt;
      std::optional<T> out(std::move(items.front()));
      items.pop_front();
      while (!senders.empty()) {
        auto s = std::move(senders.front());
        senders.pop_front();
        if (s->waiter->settle(kDelivered)) {
          items.push_back(std::move(*s->value));
          break;
        }
      }
      return out;
    }
    template <class Wait>
    void forget(const std::shared_ptr<Wait>& wait) {
      std::lock_guard lock(mutex);
      std::erase(senders_or_receivers<Wait>(), wait);
    }
    template <class Wait>
    auto& senders_or_receivers() {
      if constexpr (std::is_same_v<Wait, SendWait>) {
        return senders;
      } else {
        return receivers;
      }
    }
  };

  asio::awaitable<std::optional<T>> receive_impl(Timer* timer, std::uint64_t deadline_ms) {
    const auto state = state_;
    auto wait = std::make_shared<ReceiveWait>();
    {
      std::lock_guard lock(state->mutex);
      if (std::optional<T> now = state->take_locked()) co_return now;
      if (state->closed) co_return std::nullopt;
      wait->waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
      state->receivers.push_back(wait);
    }
    if (timer) timer->arm(deadline_ms, wait->waiter, kTimedOut);
    const int outcome = co_await wait->waiter->wait();
    if (outcome == kDelivered) {
      std::lock_guard lock(state->mutex);
      co_return std::move(wait->value);
    }
    state->forget(wait);
    if (outcome == kClosed || outcome == kTimedOut) co_return std::nullopt;
    detail::throw_cancelled();
  }

  std::shared_ptr<State> state_;
};

}  // namespace orvanta
