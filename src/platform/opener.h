// Opens a file with the desktop's default application for it (no particular application is
// named), or a web or mail address in the default browser or mail client. Linux: GIO on the
// main thread, never a shell. Any thread; blocks until the opener answered (inline on the main
// thread), so call it from the blocking pool or the main thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orvanta::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // The opener's own error text when no application could be started for the file.
  virtual Status open_with_default_app(const std::filesystem::path& path) = 0;
  // The same for an absolute URL (https:, mailto:, ...), handed over as it is.
  virtual Status open_uri(const std::string& uri) = 0;
};

}  // namespace orvanta::platform
