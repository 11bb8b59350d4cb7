// The asynchronous run time: one io_context run by a few threads for the request tasks and
// transfer tasks, and a thread pool for blocking work (files, secret store, crypto).
// Owned by the executable (or a test); lives until the process ends or the owner stops it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvanta {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 8);
  ~Runtime();  // stops both and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

namespace detail {
// f is a parameter of the coroutine, so it lives in the coroutine's own frame. (A lambda
// coroutine's captures do not, and temporaries inside a co_await expression are mishandled by
// g++ 12; both are avoided here.)
template <class F>
auto call_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  co_return f();
}
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with f's result. An
// exception thrown by f reaches the caller as an exception, like any awaited failure.
// Pass a named function object: g++ 12 destroys some temporaries of a co_await expression
// twice, so `co_await run_blocking(rt, [..] {..})` is not safe there.
template <class F>
auto run_blocking(Runtime& rt, F& f) -> asio::awaitable<std::invoke_result_t<F>> {
  // Blocking work cannot be stopped half-way, so a cancel is not handed on: the caller stops at
  // its next suspension point instead. (Handing it on would also meet Asio 1.81's co_spawn,
  // which forwards a cancel to another executor through a pointer that may have died.)
  return asio::co_spawn(
      rt.blocking(), detail::call_blocking(std::move(f)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace orvanta
