/*
 * Two routes for the page that never fail it: one copies a page message into the log, the other
 * drives the dock's progress and an end-of-job notification. Both read the body leniently, skip
 * malformed fields and answer 204 whatever happened.
 */
#include "local/local_routes.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "local/main_window.h"

namespace orvanta {

Reply handle_log(const Request& request) {
  const nlohmann::json body = body_json(request.body);
  std::string msg;
  if (body.is_object()) {
    if (auto it = body.find("msg"); it != body.end() && it->is_string()) {
      msg = it->get<std::string>();
    }
  }
  // A missing or non-string msg leaves msg empty; the cleaned text is capped at 400, and an empty
  // result logs nothing.
  const std::string clean = clean_log_message(msg, 400);
  if (!clean.empty()) log::warn(log::Target::root, "page: {}", clean);
  return empty_response(204);
}

Reply handle_progress(const Platform& platform, const Lock& lock, const Request& request) {
  nlohmann::json body = body_json(request.body);
  if (!body.is_object()) body = nlohmann::json::object();

  if (main_window(platform) && platform.dock != nullptr) {
    std::optional<unsigned> percent;
    if (auto it = body.find("pct"); it != body.end() && it->is_number()) {
      // Out-of-range values are clamped, then truncated: 150 gives 100 and 42.9 gives 42. A
      // missing or non-numeric pct sends no percentage to the dock.
      const double pct = std::clamp(it->get<double>(), 0.0, 100.0);
      percent = static_cast<unsigned>(std::trunc(pct));
    }
    (void)platform.dock->set(percent);  // the shell's errors are of no use to the page
  }

  if (auto title = body.find("title"); title != body.end() && title->is_string()) {
    std::string text;
    if (auto b = body.find("body"); b != body.end() && b->is_string()) text = b->get<std::string>();
    show_notification(platform, lock, first_chars(title->get<std::string>(), 80),
                      first_chars(text, 240));
  }
  return empty_response(204);
}

}  // namespace orvanta
