// The setup step's window request (platform::Shell), carried out by the GTK shell. Main thread.
// (Inside the class, a bare Shell names the interface it implements.)
#pragma once

#include <utility>

#include "platform/linux/shell.h"
#include "platform/shell.h"

namespace orvanta::platform::linux_shell {

class WindowOpener final : public platform::Shell {
 public:
  explicit WindowOpener(linux_shell::Shell& gtk) : gtk_(gtk) {}
  Status open_main_window(MainWindowSpec spec) override {
    return gtk_.create_main_window(std::move(spec));
  }

 private:
  linux_shell::Shell& gtk_;
};

}  // namespace orvanta::platform::linux_shell
