// A main thread that runs each posted closure at once on the caller's thread, or refuses it
// once closed.
#pragma once

#include <functional>

#include "platform/main_thread.h"

namespace orvanta::testing {

class InlineMainThread final : public platform::MainThread {
 public:
  bool post(std::function<void()> task) override {
    if (closed) return false;
    task();
    return true;
  }
  bool is_main_thread() const override { return true; }
  bool closed = false;
};

}  // namespace orvanta::testing
