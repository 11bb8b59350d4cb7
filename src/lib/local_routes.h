// The small local routes /__log and /__progress, and the window and notification helpers that
// other modules share. The routes run in the request's task; the router has checked the method.
#pragma once

#include <memory>
#include <string_view>

#include "lib/app.h"
#include "base/replies.h"

namespace orvanta {

// The main window, or nothing when it does not exist (yet or any more).
std::shared_ptr<platform::MainWindow> main_window(App& app);

// Shows a desktop notification unless the app is locked or the main window has the focus.
void show_notification(App& app, std::string_view title, std::string_view body);

// POST /__log: the page's warning into the log as "page: {}". Always 204.
Reply handle_log(const Request& request);

// POST /__progress: the launcher progress and the end-of-job notification. Always 204.
Reply handle_progress(App& app, const Request& request);

}  // namespace orvanta
