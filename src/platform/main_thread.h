// The GTK main thread as the engine reaches it: post a closure to run there later, or run one
// there and wait for it. Linux: an idle source on GLib's default main context. Any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanta::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues the closure to run on the main thread, in posting order. False when the main loop
  // has ended; the closure is then destroyed on the calling thread without running. A closure
  // that was queued but can never run is destroyed without running as well.
  virtual bool post(std::function<void()> task) = 0;
  // Whether the caller is the main thread.
  virtual bool is_main_thread() const = 0;
};

namespace detail {
// Wakes the waiter when the closure that owns it has run or was destroyed without running.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
  }
};

struct FinishOnDestroy {
  std::shared_ptr<Rendezvous> rendezvous;
  explicit FinishOnDestroy(std::shared_ptr<Rendezvous> r) : rendezvous(std::move(r)) {}
  FinishOnDestroy(const FinishOnDestroy&) = delete;
  FinishOnDestroy& operator=(const FinishOnDestroy&) = delete;
  ~FinishOnDestroy() { rendezvous->finish(); }
};
}  // namespace detail

// Runs fn on the main thread and waits for its result: inline when the caller is the main
// thread, else posted. Nothing when it could not run there (the main loop has ended). Never
// wait like this on the main thread for work that itself needs the calling thread.
template <class F>
auto run_on_main_thread(MainThread& main, F&& fn)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                        std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (main.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return fn();
    }
  }
  auto rendezvous = std::make_shared<detail::Rendezvous>();
  auto result = std::make_shared<std::optional<Out>>();
  // The guard lives inside the posted closure, so the waiter wakes whether the closure ran or
  // was dropped unrun.
  auto guard = std::make_shared<detail::FinishOnDestroy>(rendezvous);
  const bool posted = main.post([fn = std::forward<F>(fn), result, guard]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      result->emplace();
    } else {
      result->emplace(fn());
    }
  });
  guard.reset();
  if (!posted) return std::nullopt;
  rendezvous->wait();
  return std::move(*result);
}

}  // namespace orvanta::platform
