// The seconds since the last input on Linux, chosen by session type: XScreenSaver on X11 (on
// a display connection of the idle thread's own), Mutter's IdleMonitor over D-Bus on GNOME
// Wayland, else nothing, so the idle lock never locks.
#pragma once

#include <memory>
#include <string>

#include "platform/idle_time.h"

namespace orvanta::platform::linux_shell {

// XScreenSaver on the display named (empty: $DISPLAY). Nothing when the display can't be
// opened or lacks the extension.
std::unique_ptr<IdleTime> x11_idle_time(const std::string& display = "");

// org.gnome.Mutter.IdleMonitor on the session bus. Nothing when it doesn't answer.
std::unique_ptr<IdleTime> mutter_idle_time();

// The factory for this session: $XDG_SESSION_TYPE "wayland" asks Mutter, else X11 when
// $DISPLAY is set.
IdleTimeFactory session_idle_time();

}  // namespace orvanta::platform::linux_shell
