// Puts a downloaded, verified program in place of the running one and starts it. Linux: the
// executable is replaced through a temporary sibling and a rename, and restarted with execv
// (src/platform/linux/exec_installer.h); tests use a double. install() runs on the blocking
// pool; restart() on whatever thread answers the restart request.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace orvanta::platform {

class Installer {
 public:
  enum class Outcome {
    installed,  // the new program is in place
    held,       // may_replace() said no: nothing was replaced and nothing is left behind
  };
  virtual ~Installer() = default;
  // Writes package as the new program; asks may_replace() just before replacing the old one.
  virtual Result<Outcome> install(std::string_view package,
                                  const std::function<bool()>& may_replace) = 0;
  // Runs the installed program in place of this process; returns only when that failed (a
  // double also returns once it has recorded the call).
  virtual Status restart() = 0;
};

}  // namespace orvanta::platform
