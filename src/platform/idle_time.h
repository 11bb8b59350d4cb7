// How long the person has not touched the machine: keyboard, pointer, any input. Linux:
// XScreenSaver on X11, Mutter's IdleMonitor on GNOME Wayland, else nothing (never idle).
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace orvanta::platform {

// Made and used on one thread (the idle-lock thread): an X11 implementation owns a display
// connection of its own.
class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Seconds since the last input; nothing when the system cannot tell.
  virtual std::optional<double> seconds_since_input() = 0;
};

// Makes the idle-time source on the thread that will use it.
using IdleTimeFactory = std::function<std::unique_ptr<IdleTime>()>;

}  // namespace orvanta::platform
