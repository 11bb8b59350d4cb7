// A one-shot reply: one task waits for the one value that another sends, as a finish route waits
// for its finalize result or a route for what the main thread read. The receiver learns when
// the sender was dropped without sending, and the sender when nobody waits any more.
//
// Threads: the sender's send() and destructor from any thread (the main thread included); the
// receiver's receive() by one coroutine on any executor. Either end may be dropped first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/waiter.h"

namespace orvanta {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct SlotState {
  static constexpr int kAnswered = 1;
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;           // send() or the sender's end
  bool receiver_gone = false;  // the receiver dropped
  std::shared_ptr<Waiter> waiter;

  void finish(std::optional<T> answer) {
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(mutex);
      if (sent) return;
      sent = true;
      value = std::move(answer);
      wake = std::move(waiter);
    }
    if (wake) wake->settle(kAnswered);
  }
};
}  // namespace detail

template <class T>
class ResultSender {
 public:
  ResultSender() = default;
  explicit ResultSender(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ResultSender() { drop(); }

  // Sends the one value; false when it was sent before or the receiver has gone (the value
  // is then dropped).
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent || state_->receiver_gone) return false;
    }
    state_->finish(std::move(value));
    state_.reset();
    return true;
  }
  // True when the receiver was dropped: nobody will read a value.
  bool abandoned() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (state_) state_->finish(std::nullopt);
    state_.reset();
  }
  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class ResultReceiver {
 public:
  ResultReceiver() = default;
  explicit ResultReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  ResultReceiver(ResultReceiver&&) noexcept = default;
  ResultReceiver& operator=(ResultReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ResultReceiver() { drop(); }

  // The value, waiting for it; nothing when the sender was dropped without sending. Once only.
  // A cancelled wait throws operation_aborted.
  asio::awaitable<std::optional<T>> receive() {
    const auto state = state_;
    if (!state) co_return std::nullopt;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->sent) {
        waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
        state->waiter = waiter;
      }
    }
    if (waiter && co_await waiter->wait() != detail::SlotState<T>::kAnswered) {
      std::lock_guard lock(state->mutex);
      state->waiter.reset();
      detail::throw_cancelled();
    }
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  void drop() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->waiter.reset();
    }
    state_.reset();
  }
  std::shared_ptr<detail::SlotState<T>> state_;
};

// A new slot: the sending end and the receiving end.
template <class T>
std::pair<ResultSender<T>, ResultReceiver<T>> make_result_slot() {
  auto state = std::make_shared<detail::SlotState<T>>();
  return {ResultSender<T>(state), ResultReceiver<T>(state)};
}

}  // namespace orvanta
