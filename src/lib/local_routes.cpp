/*
 * Serves the page's log and progress routes. Page messages are cleaned and logged, and progress
 * drives the dock. A progress body with a title also raises a notification, which is held back
 * while the app is locked or its main window has focus.
 */
#include "lib/local_routes.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"

namespace orvanta {

std::shared_ptr<platform::MainWindow> main_window(App& app) {
  if (app.platform.windows == nullptr) return nullptr;
  return app.platform.windows->main_window();
}

void show_notification(App& app, std::string_view title, std::string_view body) {
  if (app.lock->locked.load()) return;
  if (auto window = main_window(app)) {
    // An unknown focus state counts as not focused, so the notification still shows.
    if (window->has_focus().value_or(false)) return;
  }
  if (app.platform.notifier == nullptr) return;
  if (auto shown = app.platform.notifier->show(title, body); !shown) {
    log::warn(log::Target::root, "notification: {}", shown.error());
  }
}

Reply handle_log(const Request& request) {
  const nlohmann::json body = body_json(request.body);
  std::string msg;
  if (body.is_object()) {
    if (auto it = body.find("msg"); it != body.end() && it->is_string()) {
      msg = it->get<std::string>();
    }
  }
  // The message is limited through clean_log_message with 400; an empty result is not logged, and
  // the route answers 204 either way.
  const std::string clean = clean_log_message(msg, 400);
  if (!clean.empty()) log::warn(log::Target::root, "page: {}", clean);
  return empty_response(204);
}

Reply handle_progress(App& app, const Request& request) {
  nlohmann::json body = body_json(request.body);
  if (!body.is_object()) body = nlohmann::json::object();

  if (main_window(app) && app.platform.dock != nullptr) {
    std::optional<unsigned> percent;
    if (auto it = body.find("pct"); it != body.end() && it->is_number()) {
      // Clamped, then truncated: 57.9 gives 57, -3 gives 0 and 250 gives 100; a missing or
      // non-numeric pct passes nothing to the dock.
      const double pct = std::clamp(it->get<double>(), 0.0, 100.0);
      percent = static_cast<unsigned>(std::trunc(pct));
    }
    (void)app.platform.dock->set(percent);  // the shell's errors are of no use to the page
  }

  if (auto title = body.find("title"); title != body.end() && title->is_string()) {
    std::string text;
    if (auto b = body.find("body"); b != body.end() && b->is_string()) text = b->get<std::string>();
    show_notification(app, first_chars(title->get<std::string>(), 80), first_chars(text, 240));
  }
  return empty_response(204);
}

}  // namespace orvanta
