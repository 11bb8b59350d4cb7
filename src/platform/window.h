// The main window (label "main") and its web view, as the engine sees them. Implementations
// run the calls on the GTK main thread and may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace orvanta::platform {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Whether the window has the focus; nothing when the shell cannot tell.
  virtual std::optional<bool> has_focus() = 0;
  // Loads an absolute URL in the web view.
  virtual Status load(const std::string& url) = 0;
  // Starts the script in the page's main world; its result is not awaited. An error when it
  // could not be started (no window, no page).
  virtual Status evaluate_script(const std::string& script) = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The main window, or nothing when it does not exist (yet or any more).
  virtual std::shared_ptr<MainWindow> main_window() = 0;
};

}  // namespace orvanta::platform
