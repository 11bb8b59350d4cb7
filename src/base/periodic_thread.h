// A thread of its own that runs a body in rounds, one period apart, until it is stopped: the
// shape of the keep-awake, idle-lock and preview-reaping threads.
//
// Threads: the body runs on the new thread; stop() may be called from any thread, more than
// once. The destructor stops and joins the thread, so what the body holds goes before the
// owner's members that were made before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvanta {

class PeriodicThread {
 public:
  // What the body waits on between rounds.
  class Pacer {
   public:
    // Waits out one period; false once stop() was called (at once when it already was).
    bool next(std::chrono::milliseconds period);

   private:
    friend class PeriodicThread;
    void stop();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
  };

  // Starts the thread, which runs body(pacer) once; the body loops on pacer.next(period).
  explicit PeriodicThread(std::move_only_function<void(Pacer&)> body);
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  void stop();

 private:
  Pacer pacer_;
  std::thread thread_;  // last: it starts once the pacer exists
};

}  // namespace orvanta
