// A drag record set by the test, read as the shell would: the reply comes on another thread, or
// the read cannot be queued, or the queued read is dropped without running. Thread-safe.
#pragma once

#include <mutex>
#include <thread>
#include <utility>

#include "platform/drag_source.h"

namespace orvanta::testing {

class FakeDragSource final : public platform::DragSource {
 public:
  enum class Mode { answer, refuse, drop_unrun };

  // A new drop of these paths: the change count grows by one.
  void drop(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    ++record_.change_count;
    record_.paths = std::move(paths);
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }

  bool read_last_drop(std::function<void(platform::DropRecord)> reply) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::refuse) return false;
    if (mode_ == Mode::drop_unrun) {
      std::thread([dropped = std::move(reply)] {}).join();
      return true;
    }
    // Like a main thread: the reply runs elsewhere, after the caller has moved on.
    std::thread([reply = std::move(reply), record = record_] { reply(record); }).detach();
    return true;
  }

 private:
  std::mutex mutex_;
  Mode mode_ = Mode::answer;
  platform::DropRecord record_;
};

}  // namespace orvanta::testing
