/*
 * Runs a body on its own thread, pacing its rounds with a condition-variable wait that stop() cuts
 * short.
 */
#include "base/periodic_thread.h"

#include <utility>

namespace orvanta {

bool PeriodicThread::Pacer::next(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so after stop() every call returns false at once.
  return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

void PeriodicThread::Pacer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

PeriodicThread::PeriodicThread(std::move_only_function<void(Pacer&)> body)
    : thread_([this, body = std::move(body)]() mutable { body(pacer_); }) {}

PeriodicThread::~PeriodicThread() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PeriodicThread::stop() {
  pacer_.stop();
}

}  // namespace orvanta
