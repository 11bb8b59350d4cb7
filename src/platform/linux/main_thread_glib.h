// The main-thread dispatcher on GLib's default main context: posted closures run as idle
// sources of default priority, in posting order, on the thread that made the dispatcher (the
// GTK main thread). post and is_main_thread: any thread; close: main thread.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/main_thread.h"

namespace orvanta::platform::linux_shell {

class GlibMainThread final : public MainThread {
 public:
  // The calling thread becomes the main thread; it must be the one that runs the default
  // main context.
  GlibMainThread();
  // Closes the dispatcher (main thread).
  ~GlibMainThread() override;
  GlibMainThread(const GlibMainThread&) = delete;
  GlibMainThread& operator=(const GlibMainThread&) = delete;

  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;

  // Refuses later posts and destroys what is still queued without running it, which wakes
  // anyone waiting in run_on_main_thread. Main thread, once the main loop has ended.
  void close();

 private:
  struct Task;
  static gboolean run_task(gpointer data) noexcept;
  static void drop_task(gpointer data) noexcept;

  const std::thread::id main_id_;
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_set<Task*> queued_;
};

// One reference to a GObject that may only be released on the main thread (WebKit objects).
// Released off the main thread, the unref is posted there; when that is no longer possible
// (the main loop has ended) the reference is left to the process's end on purpose.
class MainThreadRef {
 public:
  MainThreadRef() = default;
  // Adopts one reference.
  MainThreadRef(std::shared_ptr<MainThread> main, gpointer object) noexcept
      : main_(std::move(main)), object_(object) {}
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;
  MainThreadRef(MainThreadRef&& other) noexcept
      : main_(std::move(other.main_)), object_(std::exchange(other.object_, nullptr)) {}
  MainThreadRef& operator=(MainThreadRef&& other) noexcept {
    if (this != &other) {
      reset();
      main_ = std::move(other.main_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~MainThreadRef() { reset(); }

  gpointer get() const noexcept { return object_; }
  void reset() noexcept;

 private:
  std::shared_ptr<MainThread> main_;
  gpointer object_ = nullptr;
};

}  // namespace orvanta::platform::linux_shell
