// The app menu: its items, the scripts its own items run and the lock's say over them.
#include "menu/menu.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/shell_doubles.h"

namespace orvanta::testing {
namespace {

using platform::MenuItem;

// Flattens a menu item for comparison: "-" for a separator, "std" plus the standard role's numeric
// value, or id|title|accelerator for an app item. An item without an accelerator therefore ends in
// '|'.
std::string describe(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::separator:
      return "-";
    case MenuItem::Kind::standard:
      return "std" + std::to_string(static_cast<int>(item.standard));
    case MenuItem::Kind::own:
      // App items leave the switch and are formatted by the return below it.
      break;
  }
  return item.id + "|" + item.title + "|" + item.accelerator;
}

// The expected std numbers follow the standard-role enum's numeric order, so reordering that enum
// changes this table even when the menu is unchanged.
TEST(AppMenu, HasSixSubmenusWithTheirItemsInOrder) {
  const platform::MenuBar menu = app_menu();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& sub : menu) {
    std::vector<std::string> items;
    for (const auto& item : sub.items) items.push_back(describe(item));
    got.emplace_back(sub.title, items);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Orvanta",
       {"about|About Orvanta|", "-", "lock-now|Lock Orvanta|CmdOrCtrl+Shift+L",
        "sign-out|Sign Out|", "-", "std0"}},
      {"File",
       {"upload-files|Upload Files\u2026|CmdOrCtrl+U",
        "upload-folder|Upload Folder\u2026|CmdOrCtrl+Shift+U",
        "new-folder|New Folder|CmdOrCtrl+Shift+N", "-", "std1"}},
      {"Edit", {"std2", "std3", "-", "std4", "std5", "std6", "std7", "-", "find|Find|CmdOrCtrl+F"}},
      {"View", {"toggle-sidebar|Toggle Sidebar|CmdOrCtrl+Alt+S", "-", "std8"}},
      {"Go",
       {"go-mine|My Files|CmdOrCtrl+1", "go-shared|Shared with Me|CmdOrCtrl+2",
        "go-sharedby|Shared by Me|CmdOrCtrl+3", "go-trash|Trash|CmdOrCtrl+4"}},
      {"Window", {"std9", "std10"}},
  };
  EXPECT_EQ(got, want);
}

// What each script does is checked by running it in the page (tests/browser/menu.test.mjs);
// here only which items run one, locked and unlocked.
TEST(MenuScript, EveryPageItemRunsOneAndOnlyAboutWhileLocked) {
  // unlocked says whether the id yields a script while unlocked. While locked, only "about" yields
  // one. lock-now, an unknown id and the empty id yield none in either state, and About's script
  // is the same locked or not.
  struct Case {
    const char* id;
    bool unlocked;
  };
  const Case cases[] = {
      {"about", true},          {"find", true},        {"upload-files", true},
      {"upload-folder", true},  {"new-folder", true},  {"go-mine", true},
      {"go-shared", true},      {"go-sharedby", true}, {"go-trash", true},
      {"toggle-sidebar", true}, {"sign-out", true},    {"lock-now", false},
      {"go-recent", false},     {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(menu_script(c.id, false).has_value(), c.unlocked);
    EXPECT_EQ(menu_script(c.id, true).has_value(), std::string_view(c.id) == "about");
  }
  EXPECT_EQ(menu_script("about", true), menu_script("about", false));
}

// Opens one fake window and points the platform at it before each test, so menu events have a
// window to load pages and run scripts in. The lock starts unlocked with a 10-minute threshold.
class MenuEvents : public ::testing::Test {
 protected:
  MenuEvents() {
    windows.open();
    platform.windows = &windows;
  }
  // Hands out pointers to the fixture's platform and lock, so the context is valid only while the
  // fixture lives.
  MenuContext context() { return {&platform, &lock}; }
  FakeWindows windows;
  Platform platform;
  Lock lock{10};
};

// The second lock-now neither loads the locked page again nor logs again. After locking, find and
// go-mine run nothing and only About's script reaches the window.
TEST_F(MenuEvents, LockNowLocksOnceAndLeavesOnlyAbout) {
  LogCapture log;
  handle_menu_event(context(), "find");
  handle_menu_event(context(), "lock-now");
  handle_menu_event(context(), "lock-now");
  handle_menu_event(context(), "find");
  handle_menu_event(context(), "go-mine");
  handle_menu_event(context(), "about");
  EXPECT_TRUE(lock.locked.load());
  EXPECT_EQ(windows.window()->loaded(), std::vector<std::string>{"orvanta://localhost/locked"});
  const auto scripts = windows.window()->scripts();
  // The unlocked Find reaches the search box; once locked only About's call to the bridge runs.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("getElementById(\"gs-q\")"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[1].find("__ORVANTA_DESKTOP__?.about?.()"), std::string::npos) << scripts[1];
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"INFO orvanta_desktop_lib::menu: locked from the menu"});
}

// A failed script is logged with the item id and the window's error. With the window closed, find
// is dropped without any log line, and lock-now still sets the lock.
TEST_F(MenuEvents, NoWindowIsSilentAndAFailedScriptIsLogged) {
  LogCapture log;
  windows.window()->fail_script_with = "no page";
  handle_menu_event(context(), "about");
  handle_menu_event(context(), "upload-files");
  windows.close();
  handle_menu_event(context(), "find");
  handle_menu_event(context(), "lock-now");
  EXPECT_TRUE(lock.locked.load());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"WARN orvanta_desktop_lib::menu: menu about: no page",
                                      "WARN orvanta_desktop_lib::menu: menu upload-files: no page",
                                      "INFO orvanta_desktop_lib::menu: locked from the menu"}));
}

}  // namespace
}  // namespace orvanta::testing
