// Overall transfer progress on the application's launcher icon (the Dock on a Mac).
// Linux: the LauncherEntry "Update" signal on the session bus. Any thread.
#pragma once

#include <optional>

#include "base/result.h"

namespace orvanta::platform {

class DockProgress {
 public:
  virtual ~DockProgress() = default;
  // A whole percentage from 0 to 100 shows the bar with the normal status; nothing removes it.
  virtual Status set(std::optional<unsigned> percent) = 0;
};

}  // namespace orvanta::platform
