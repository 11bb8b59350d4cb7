/*
 * Builds the menu bar and turns an own item's activation into an action. "lock-now" sets the lock
 * flag and sends the main window to /locked. Every other id becomes a short script evaluated in
 * the main window. menu_script gives "about" priority over the lock. For the rest it looks the id
 * up in kMenuClickTargets and builds a guarded click on that element.
 */
#include "menu/menu.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "local/main_window.h"

namespace orvanta {
namespace {

using platform::MenuItem;
using platform::StandardItem;

// An app-handled item; its id is the one menu_script and handle_menu_event match on.
MenuItem own(std::string id, std::string title, std::string accelerator = {}) {
  return {MenuItem::Kind::own, std::move(id), std::move(title), std::move(accelerator)};
}
MenuItem standard(StandardItem item) {
  MenuItem out;
  out.kind = MenuItem::Kind::standard;
  out.standard = item;
  return out;
}
// A value-initialised MenuItem stands for a separator here.
MenuItem separator() {
  return {};
}

// The element id becomes a JSON string literal, which is also a valid JavaScript string, so quotes
// or backslashes in it cannot break out of the script.
std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

}  // namespace

platform::MenuBar app_menu() {
  return {
      {"Orvanta",
       {own("about", "About Orvanta"), separator(),
        own("lock-now", "Lock Orvanta", "CmdOrCtrl+Shift+L"), own("sign-out", "Sign Out"),
        separator(), standard(StandardItem::quit)}},
      {"File",
       {own("upload-files", "Upload Files\u2026", "CmdOrCtrl+U"),
        own("upload-folder", "Upload Folder\u2026", "CmdOrCtrl+Shift+U"),
        own("new-folder", "New Folder", "CmdOrCtrl+Shift+N"), separator(),
        standard(StandardItem::close_window)}},
      {"Edit",
       {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
        standard(StandardItem::cut), standard(StandardItem::copy), standard(StandardItem::paste),
        standard(StandardItem::select_all), separator(), own("find", "Find", "CmdOrCtrl+F")}},
      {"View",
       {own("toggle-sidebar", "Toggle Sidebar", "CmdOrCtrl+Alt+S"), separator(),
        standard(StandardItem::toggle_full_screen)}},
      {"Go",
       {own("go-mine", "My Files", "CmdOrCtrl+1"),
        own("go-shared", "Shared with Me", "CmdOrCtrl+2"),
        own("go-sharedby", "Shared by Me", "CmdOrCtrl+3"),
        own("go-trash", "Trash", "CmdOrCtrl+4")}},
      {"Window", {standard(StandardItem::minimize), standard(StandardItem::zoom)}},
  };
}

std::optional<std::string> menu_script(std::string_view id, bool locked) {
  if (id == "about") return std::string("window.__ORVANTA_DESKTOP__?.about?.()");
  // While locked only "about" passes. "lock-now" never gets a script, because handle_menu_event
  // acts on it before calling here.
  if (locked || id == "lock-now") return std::nullopt;
  if (id == "find") {
    return std::string(
        "(()=>{const e=document.getElementById(\"gs-q\");if(e){e.focus();e.select();}})()");
  }
  for (const MenuClickTarget& target : kMenuClickTargets) {
    if (target.menu_id != id) continue;
    const std::string element =
        "const e=document.getElementById(" + quoted(target.element_id) + ");";
    // The Sign out entry lives in a closed account menu: it is clicked even while hidden.
    if (target.element_id == "logout") return "(()=>{" + element + "if(e)e.click();})()";
    // Other targets are clicked only when shown: offsetParent is null for undisplayed elements,
    // and the style check catches visibility:hidden. The menu then does nothing where the page's
    // button couldn't be clicked.
    return "(()=>{" + element +
           "if(e&&e.offsetParent!==null&&getComputedStyle(e).visibility!==\"hidden\")"
           "e.click();})()";
  }
  return std::nullopt;
}

void handle_menu_event(const MenuContext& context, std::string_view id) {
  if (id == "lock-now") {
    // Locking an already locked app returns early, so the log line and navigation happen once per
    // lock.
    if (context.lock == nullptr || context.lock->locked.load()) return;
    context.lock->locked.store(true);
    log::info(log::Target::menu, "locked from the menu");
    if (context.platform != nullptr) navigate_main_window(*context.platform, "/locked");
    return;
  }
  const bool locked = context.lock != nullptr && context.lock->locked.load();
  const std::optional<std::string> script = menu_script(id, locked);
  if (!script || context.platform == nullptr) return;
  auto window = main_window(*context.platform);
  if (!window) return;
  if (Status started = window->evaluate_script(*script); !started) {
    // "menu about: ..." for the About box
    log::warn(log::Target::menu, "menu {}: {}", id, started.error());
  }
}

}  // namespace orvanta
