// Holding off idle sleep while transfers run. Linux: logind Inhibit("idle", ...); the hold is
// the returned file descriptor and ends when it is closed. Used by the keep-awake thread only.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

namespace orvanta::platform {

// Releases the hold when destroyed.
class PowerHold {
 public:
  virtual ~PowerHold() = default;
};

class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // A hold, or a signed error code when the system refused.
  virtual std::expected<std::unique_ptr<PowerHold>, int> hold(std::string_view reason) = 0;
};

}  // namespace orvanta::platform
