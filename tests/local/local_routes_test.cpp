/*
 * Tests the local page routes. handle_log turns a page message into a warning line, and
 * handle_progress sets the launcher bar and may show a notification; both answer 204 with no body.
 * The fixture wires a recording notifier, a recording dock and fake windows into an App and opens
 * a window, so tests can change focus, lock state or the window itself before posting. It also
 * covers show_notification failures being logged and navigate_main_window loading a local path.
 */
#include "local/local_routes.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/shell_doubles.h"
#include "fakes/test_app.h"
#include "lib/app.h"
#include "local/main_window.h"

namespace orvanta {
namespace {

class LocalRoutes : public ::testing::Test {
 protected:
  LocalRoutes() {
    app.platform.notifier = &notifier;
    app.platform.dock = &dock;
    app.platform.windows = &windows;
    windows.open();
  }

  Request post(std::string body) {
    return Request{"POST", "/__progress", {}, {}, WipedString(std::string_view(body))};
  }

  testing::RecordingNotifier notifier;
  testing::RecordingDock dock;
  testing::FakeWindows windows;
  App app;
};

// Messages are cut to 400 characters. A whitespace-only message, a non-string message, or a body
// that is not a JSON object logs nothing.
TEST_F(LocalRoutes, LogWritesPageWarnings) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"msg":"upload stalled"})", {"WARN orvanta_desktop_lib: page: upload stalled"}},
      {R"({"msg":")" + std::string(500, 'a') + R"("})",
       {"WARN orvanta_desktop_lib: page: " + std::string(400, 'a')}},
      {R"({"msg":"\n\n\t"})", {}},
      {R"({"msg":42})", {}},
      {"not json", {}},
      {R"(["msg"])", {}},
  };
  for (const auto& [body, expected] : cases) {
    testing::LogCapture log;
    const Reply reply =
        handle_log(Request{"POST", "/__log", {}, {}, WipedString(std::string_view(body))});
    EXPECT_EQ(reply.status, 204) << body;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(log.messages(), expected) << body;
  }
}

// pct is clamped to 0..100 and truncated toward zero, so 42.7 gives 42 and 99.9 gives 99. A
// string, missing or unparsable pct still calls the dock, with nullopt.
TEST_F(LocalRoutes, ProgressSetsTheLauncherBar) {
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {R"({"pct":-5})", 0u},     {R"({"pct":150})", 100u},          {R"({"pct":42.7})", 42u},
      {R"({"pct":99.9})", 99u},  {R"({"pct":"50"})", std::nullopt}, {R"({})", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(handle_progress(app.platform, *app.lock, post(body)).status, 204);
    ASSERT_FALSE(dock.calls().empty());
    EXPECT_EQ(dock.calls().back(), expected) << body;
  }
}

// With the window closed the dock gets no call, yet the notification is still shown.
TEST_F(LocalRoutes, ProgressWithoutWindowLeavesTheBarAlone) {
  windows.close();
  EXPECT_EQ(handle_progress(app.platform, *app.lock, post(R"({"pct":10,"title":"Done"})")).status,
            204);
  EXPECT_TRUE(dock.calls().empty());
  EXPECT_EQ(notifier.shown().size(), 1u);  // no window means no focus to respect
}

// A notification needs a string title, and a non-string body becomes empty. Titles are cut to 80
// characters and bodies to 240. It is suppressed when the app is locked or the window reports
// focus, and shown when focus is unknown.
TEST_F(LocalRoutes, ProgressNotifications) {
  struct Case {
    std::string body;
    bool locked;
    std::optional<bool> focus;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  const std::string long_title(100, 't');
  const std::string long_body(300, 'b');
  const std::vector<Case> cases = {
      {R"({"title":"Upload finished","body":"3 files"})",
       false,
       false,
       {{"Upload finished", "3 files"}}},
      {R"({"title":"Done"})", false, false, {{"Done", ""}}},
      {R"({"body":"no title"})", false, false, {}},
      {R"({"title":"Done","body":7})", false, false, {{"Done", ""}}},
      {R"({"title":")" + long_title + R"(","body":")" + long_body + R"("})",
       false,
       false,
       {{std::string(80, 't'), std::string(240, 'b')}}},
      {R"({"title":"Done"})", false, true, {}},                      // window has the focus
      {R"({"title":"Done"})", true, false, {}},                      // locked
      {R"({"title":"Done"})", false, std::nullopt, {{"Done", ""}}},  // focus unknown
  };
  for (const auto& c : cases) {
    // A fresh notifier for each row keeps each row's shown list separate. The fixture's notifier
    // is put back after the loop.
    testing::RecordingNotifier fresh;
    app.platform.notifier = &fresh;
    app.lock->locked = c.locked;
    windows.window()->set_focus(c.focus);
    EXPECT_EQ(handle_progress(app.platform, *app.lock, post(c.body)).status, 204);
    EXPECT_EQ(fresh.shown(), c.shown) << c.body;
  }
  app.platform.notifier = &notifier;
}

// The bar is updated even while locked; only the notification is held back.
TEST_F(LocalRoutes, LockedOrFocusedStillUpdatesTheBar) {
  app.lock->locked = true;
  handle_progress(app.platform, *app.lock, post(R"({"pct":30,"title":"Done"})"));
  EXPECT_EQ(dock.calls().back(), 30u);
  EXPECT_TRUE(notifier.shown().empty());
}

TEST_F(LocalRoutes, FailedNotificationIsLogged) {
  testing::LogCapture log;
  notifier.fail_with = "no notification service";
  show_notification(app.platform, *app.lock, "Done", "");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "WARN orvanta_desktop_lib: notification: no notification service"});
}

// A path is loaded under the local scheme root, and a load failure is logged with the path. With
// no window the call does nothing.
TEST(NavigateMainWindow, LoadsTheLocalUrlAndLogsShellFailures) {
  testing::TestApp t;
  navigate_main_window(t.app.platform, "/locked");
  EXPECT_EQ(t.windows.window()->loaded(), std::vector<std::string>{"orvanta://localhost/locked"});
  testing::LogCapture log;
  t.windows.window()->fail_load_with = "web view gone";
  navigate_main_window(t.app.platform, "/locked");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "WARN orvanta_desktop_lib: couldn't show /locked: web view gone"});
  t.windows.close();
  navigate_main_window(t.app.platform, "/locked");  // no window: nothing happens
}

}  // namespace
}  // namespace orvanta
