// Holds off idle sleep through logind's Inhibit("idle", ...) on the system bus. The hold is the
// file descriptor logind returns; closing it releases the hold. Keep-awake thread only.
#pragma once

#include "platform/power.h"

namespace orvanta::platform::linux_shell {

class LogindInhibitor final : public PowerInhibitor {
 public:
  Result<std::unique_ptr<PowerHold>> hold(std::string_view reason) override;
};

}  // namespace orvanta::platform::linux_shell
