// An installer that keeps the package instead of replacing a program. A test may run code just
// before the replacement (activity arriving at the last moment) and make the install fail.
// Thread-safe enough for one restart at a time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/installer.h"

namespace orvanta::testing {

class RecordingInstaller final : public platform::Installer {
 public:
  Result<Outcome> install(std::string_view package,
                          const std::function<bool()>& may_replace) override {
    std::lock_guard lock(mutex_);
    ++installs;
    if (failure) return fail(*failure);
    if (before_replace) before_replace();
    if (!may_replace()) return Outcome::held;
    installed = std::string(package);
    return Outcome::installed;
  }
  Status restart() override {
    ++restarts;
    return {};
  }

  std::function<void()> before_replace;
  std::optional<std::string> failure;
  std::string installed;  // the last package put in place
  std::atomic<int> installs{0};
  std::atomic<int> restarts{0};

 private:
  std::mutex mutex_;
};

}  // namespace orvanta::testing
