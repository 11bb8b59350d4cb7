// The seconds since the last input on Linux, from whichever source the session really offers,
// tried in a fixed order at start (idle_source_order): Mutter's IdleMonitor (GNOME), the
// freedesktop ScreenSaver's GetSessionIdleTime (KDE Plasma and others), the Wayland protocols
// ext-idle-notify-v1 and org_kde_kwin_idle (wlroots compositors such as Sway, KWin), and
// XScreenSaver on X11. Where none answers the idle lock never locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/idle_time.h"

namespace orvanta::platform::linux_shell {

// XScreenSaver on the display named (empty: $DISPLAY). Nothing when the display can't be
// opened or lacks the extension.
std::unique_ptr<IdleTime> x11_idle_time(const std::string& display = "");

// org.gnome.Mutter.IdleMonitor on the session bus. Nothing when it doesn't answer.
std::unique_ptr<IdleTime> mutter_idle_time();

// org.freedesktop.ScreenSaver's GetSessionIdleTime on the session bus. Nothing when the call
// fails (GNOME's screen saver, for one, refuses it).
std::unique_ptr<IdleTime> screensaver_idle_time();

// The Wayland protocols only tell that nothing happened for a timeout, so the source asks to
// be told after the lock's own threshold: once told, it reads as the threshold plus the time
// since; after input it reads 0. On the display named (empty: $WAYLAND_DISPLAY); nothing when
// the compositor lacks the protocol or a seat.
std::unique_ptr<IdleTime> ext_idle_notify_time(std::chrono::milliseconds threshold,
                                               const std::string& display = "");
std::unique_ptr<IdleTime> kde_idle_time(std::chrono::milliseconds threshold,
                                        const std::string& display = "");

enum class IdleSource { mutter, screensaver, ext_idle_notify, kde_idle, xscreensaver };

// The name the log gives the source.
std::string_view idle_source_name(IdleSource source);

// What the session says of itself: $XDG_SESSION_TYPE, and whether $WAYLAND_DISPLAY and
// $DISPLAY are set.
struct SessionKind {
  std::string session_type;
  bool wayland_display = false;
  bool x_display = false;
};

// The sources worth trying, best first. A Wayland session never uses XScreenSaver: through
// Xwayland it sees only the input of X clients.
std::vector<IdleSource> idle_source_order(const SessionKind& session);

using IdleSourceMaker = std::function<std::unique_ptr<IdleTime>(IdleSource)>;

// The first source in order that the maker makes; logs the one chosen at info.
std::unique_ptr<IdleTime> first_idle_source(const std::vector<IdleSource>& order,
                                            const IdleSourceMaker& make);

// The factory for this session, with the idle lock's minutes (the Wayland protocols' timeout).
IdleTimeFactory session_idle_time(std::uint64_t idle_minutes);

}  // namespace orvanta::platform::linux_shell
