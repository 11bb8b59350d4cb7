// A counting limit with first-come-first-served waiting: the fragment budget of uploads (256
// permits, a large fragment taking many at once), the finalize batches in flight (12).
//
// acquire(n) takes all n permits at once or none: a waiter never holds part of its request, so
// a large request queued behind small ones cannot deadlock with them, and it is not starved
// either, because later requests wait behind it even when enough permits are free for them.
// The permits come back when the Permits object is dropped (or released early). A cancelled
// acquire takes nothing, and gives back what it was granted in the race with its cancellation.
//
// Threads: any coroutine on any executor (the io_context may run many threads); Permits may be
// dropped on any thread. Copies of a Semaphore share its count.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace orvanta {

namespace asio = boost::asio;

class Semaphore;

// Permits held from a Semaphore; given back when dropped. Move-only.
class Permits {
 public:
  Permits() = default;
  Permits(Permits&& other) noexcept;
  Permits& operator=(Permits&& other) noexcept;
  ~Permits();
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  std::size_t count() const { return count_; }
  // Gives the permits back now.
  void release() noexcept;

 private:
  friend class Semaphore;
  struct State;
  Permits(std::shared_ptr<State> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<State> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits, in arrival order, until n permits are free, and takes them all. n above the
  // capacity is taken as the whole capacity. A cancelled wait throws operation_aborted.
  asio::awaitable<Permits> acquire(std::size_t n = 1);
  // The n permits now, when nobody waits and they are free.
  std::optional<Permits> try_acquire(std::size_t n = 1);

  std::size_t capacity() const;
  std::size_t available() const;
  std::size_t waiting() const;  // acquires queued

 private:
  std::shared_ptr<Permits::State> state_;
};

}  // namespace orvanta
