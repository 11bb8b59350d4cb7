// The main window as routes and tasks reach it: finding it, loading one of the app's pages in
// it, and desktop notifications that stay quiet while the window has the focus. Any thread; the
// platform's window implementation hops to the main thread itself.
#pragma once

#include <memory>
#include <string_view>

#include "base/app_lock.h"
#include "platform/platform.h"

namespace orvanta {

// The main window, or nothing when it does not exist (yet or any more).
std::shared_ptr<platform::MainWindow> main_window(const Platform& platform);

// Loads path (e.g. "/locked") of the app's origin in the main window when it exists; a shell
// failure is logged.
void navigate_main_window(const Platform& platform, std::string_view path);

// Shows a desktop notification unless the app is locked or the main window has the focus.
void show_notification(const Platform& platform, const Lock& lock, std::string_view title,
                       std::string_view body);

}  // namespace orvanta
