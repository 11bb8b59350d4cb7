// The app menu: the menu bar's items, and what an own item does when it is chosen. Most items
// run a short script in the main page that clicks one of the page's own buttons, so the menu
// and the button act alike in every state of the page; "about" asks the page bridge for its
// About box, and "lock-now" locks the app. Events arrive on the main thread, one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_lock.h"
#include "platform/platform.h"

namespace orvanta {

struct MenuClickTarget {
  std::string_view menu_id;
  std::string_view element_id;
};

// Menu id to the id of the main page's element the command clicks, searched in this order.
inline constexpr MenuClickTarget kMenuClickTargets[] = {
    {"upload-files", "up-file"}, {"upload-folder", "up-folder"},    {"new-folder", "new-folder"},
    {"go-mine", "nav-mine"},     {"go-shared", "nav-shared"},       {"go-sharedby", "nav-sharedby"},
    {"go-trash", "nav-trash"},   {"toggle-sidebar", "side-toggle"}, {"sign-out", "logout"},
};

// The menu bar, in order. Of the platform's standard items it holds those this desktop has
// (no Services, Hide, Hide Others or Show All).
platform::MenuBar app_menu();

// The script an own item runs in the main page, or nothing when it runs none (an unknown id,
// "lock-now", or anything but "about" while the app is locked).
std::optional<std::string> menu_script(std::string_view id, bool locked);

struct MenuContext {
  const Platform* platform = nullptr;
  Lock* lock = nullptr;
};

// One activation of an own item, by click or accelerator. Failures are logged.
void handle_menu_event(const MenuContext& context, std::string_view id);

}  // namespace orvanta
