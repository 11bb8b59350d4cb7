/*
 * Reaches the main window through the platform's window set, which may be absent. It uses the
 * window to load local pages and to decide whether a desktop notification should show.
 */
#include "local/main_window.h"

#include <string>

#include "base/app_scheme.h"
#include "base/log.h"

namespace orvanta {

std::shared_ptr<platform::MainWindow> main_window(const Platform& platform) {
  if (platform.windows == nullptr) return nullptr;
  return platform.windows->main_window();
}

void navigate_main_window(const Platform& platform, std::string_view path) {
  auto window = main_window(platform);
  if (!window) return;
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string url = local_origin() + std::string(rest);
  if (auto loaded = window->load(url); !loaded) {
    log::warn(log::Target::root, "couldn't show {}: {}", path, loaded.error());
  }
}

void show_notification(const Platform& platform, const Lock& lock, std::string_view title,
                       std::string_view body) {
  if (lock.locked.load()) return;
  if (auto window = main_window(platform)) {
    // An unknown focus state counts as unfocused, so the notification still shows.
    if (window->has_focus().value_or(false)) return;
  }
  if (platform.notifier == nullptr) return;
  if (auto shown = platform.notifier->show(title, body); !shown) {
    log::warn(log::Target::root, "notification: {}", shown.error());
  }
}

}  // namespace orvanta
