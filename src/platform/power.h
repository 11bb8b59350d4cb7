// Holding off idle sleep while transfers run. Linux: logind Inhibit("idle", ...); the hold is
// the returned file descriptor and ends when it is closed. Used by the keep-awake thread only.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace orvanta::platform {

// Releases the hold when destroyed.
class PowerHold {
 public:
  virtual ~PowerHold() = default;
};

class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // A hold, or why the system refused it (the error text begins with the signed error code).
  virtual Result<std::unique_ptr<PowerHold>> hold(std::string_view reason) = 0;
};

}  // namespace orvanta::platform
