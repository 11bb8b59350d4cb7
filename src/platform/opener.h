// Opens a file with the desktop's default application for it (no particular application is
// named). Linux: GIO on the main thread, never a shell. Any thread; blocks until the opener
// answered, so call it from the blocking pool.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace orvanta::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // The opener's own error text when no application could be started for the file.
  virtual Status open_with_default_app(const std::filesystem::path& path) = 0;
};

}  // namespace orvanta::platform
