// What the setup step asks of the desktop shell: the main window and the app menu.
// Called on the main thread during start-up.
#pragma once

#include <string>

#include "base/result.h"

namespace orvanta::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the main window (label "main", title "Orvanta") showing url. An error fails start-up.
  virtual Status open_main_window(const std::string& url) = 0;
};

}  // namespace orvanta::platform
