/*
 * Tests start-up. lock_at_start decides whether to lock from the device-key and saved-session
 * flags. setup_app builds folders, app parts, sign-out steps and the main window spec, seen
 * through a recording shell. The idle lock closes preview windows, and check_filevault turns a
 * probe result into an optional warning. The Setup fixture wires a TestApp to the recording shell,
 * turns off the power hook, points upstream at a fixed base and places all four app folders under
 * a temporary directory, so each test adds only the doubles it needs before calling setup_app.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/inline_main_thread.h"
#include "fakes/log_capture.h"
#include "fakes/shell_doubles.h"
#include "fakes/temp_dir.h"
#include "fakes/test_app.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

using testing::InlineMainThread;
using testing::mode_of;

// With both flags set, only the device line is logged. With neither set, the lock stays open and
// nothing is logged.
TEST(LockAtStart, DeviceKeyOrSavedSession) {
  struct Case {
    bool device_ready, restore_pending, locked;
    std::vector<std::string> lines;
  };
  const std::string device = "INFO orvanta_desktop_lib: device key found: device sign-in at unlock";
  const std::string saved = "INFO orvanta_desktop_lib: saved session found: unlock to restore it";
  const std::vector<Case> cases = {
      {false, false, false, {}},
      {true, false, true, {device}},
      {false, true, true, {saved}},
      {true, true, true, {device}},  // only the device line
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Lock lock(10);
    EXPECT_EQ(lock_at_start(lock, c.device_ready, c.restore_pending), c.locked);
    EXPECT_EQ(lock.locked.load(), c.locked);
    EXPECT_EQ(log.messages(), c.lines);
  }
}

// Records every URL passed to open_main_window and keeps the last spec so tests can call its
// callbacks. The spec is stored even when fail_with makes the call fail.
class RecordingShell final : public platform::Shell {
 public:
  Status open_main_window(platform::MainWindowSpec spec) override {
    opened.push_back(spec.url);
    last = std::move(spec);
    if (fail_with) return fail(*fail_with);
    return {};
  }
  std::vector<std::string> opened;
  platform::MainWindowSpec last;
  std::optional<std::string> fail_with;
};

class Setup : public ::testing::Test {
 protected:
  Setup() {
    t.app.platform.shell = &shell;
    t.app.platform.power = nullptr;  // no keep-awake thread in these tests
    t.app.upstream.base = *parse_url("https://files.example.com");
    inputs.dirs = AppDirs{tmp / "cache/com.orvanta.desktop", tmp / "data/com.orvanta.desktop",
                          tmp / "config/com.orvanta.desktop", tmp / "state/com.orvanta.desktop"};
    inputs.version = "1.0.3";
  }
  testing::TempDir tmp;
  testing::TestApp t;
  RecordingShell shell;
  SetupInputs inputs;
};

// A stale part file is planted in the downloads folder first to prove that setup clears it. Every
// folder checked must end up owner-only (0700).
TEST_F(Setup, MakesPrivateFoldersStateAndTheWindow) {
  testing::write_file(inputs.dirs.cache / "downloads.noindex/left.part", "x");
  testing::LogCapture log;
  ASSERT_TRUE(setup_app(t.app, inputs));

  EXPECT_EQ(mode_of(inputs.dirs.cache), 0700u);
  EXPECT_EQ(mode_of(inputs.dirs.cache / "downloads.noindex"), 0700u);
  EXPECT_EQ(mode_of(inputs.dirs.cache / "listings.noindex"), 0700u);
  EXPECT_EQ(mode_of(inputs.dirs.config), 0700u);
  EXPECT_FALSE(fs::exists(inputs.dirs.cache / "downloads.noindex/left.part"));
  EXPECT_EQ(t.app.data_dirs->downloads, inputs.dirs.cache / "downloads.noindex");

  const App& app = t.app;
  EXPECT_TRUE(app.sessions && app.looks && app.device && app.session && app.disk_cache &&
              app.drops && app.ingest && app.autosave && app.updater);
  ASSERT_EQ(t.app.sign_out_steps.size(), 5u);
  EXPECT_EQ(t.app.sign_out_steps.front().name, "stop_jobs");  // before anything else goes
  EXPECT_FALSE(t.app.lock->locked.load());
  // The window opens on the local scheme root, not on the upstream base.
  EXPECT_EQ(shell.opened, std::vector<std::string>{"orvanta://localhost/"});
  const auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  // The first log line names the upstream base with a trailing slash added.
  EXPECT_EQ(lines.front(),
            "INFO orvanta_desktop_lib: Orvanta Desktop -> https://files.example.com/");
}

// The downloads object gets a lookup that answers only HOME and a second callback that returns
// nothing. The destination folder must therefore come from HOME/Downloads, which is created
// beforehand.
TEST_F(Setup, TheWindowGetsThePolicyTheMenuAndTheDownloadRule) {
  testing::RecordingOpener opener;
  t.app.platform.opener = &opener;
  const std::string home = (tmp / "home").string();
  fs::create_directories(tmp / "home/Downloads");
  t.app.downloads = std::make_shared<Downloads>(
      [home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        return std::nullopt;
      },
      [] { return std::nullopt; });
  ASSERT_TRUE(setup_app(t.app, inputs));
  const platform::MainWindowSpec& spec = shell.last;
  ASSERT_TRUE(spec.navigation_policy && spec.download_destination && spec.download_finished &&
              spec.menu_event);
  // The admin path is refused in the window and handed to the opener on the upstream base with its
  // query dropped, while a files path stays in the window.
  EXPECT_FALSE(spec.navigation_policy("orvanta://localhost/admin?x=1", false));
  EXPECT_TRUE(spec.navigation_policy("orvanta://localhost/files", false));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://files.example.com/admin"});
  EXPECT_EQ(spec.menu.size(), 6u);
  // The lock-now menu id locks the app through the spec's menu callback.
  spec.menu_event("lock-now");
  EXPECT_TRUE(t.app.lock->locked.load());
  // The web view writes into the private staging folder.
  const auto plan = spec.download_destination("a.txt");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->part.parent_path(), inputs.dirs.cache / "downloads.noindex");
  EXPECT_EQ(plan->folder, tmp / "home/Downloads");
}

// A plain file where the cache folder should go makes folder creation fail.
TEST_F(Setup, FolderThatCannotBeMadeFailsStartUp) {
  testing::write_file(tmp / "cache", "a file where the cache folder should be");
  EXPECT_FALSE(setup_app(t.app, inputs));
}

TEST_F(Setup, WindowThatCannotBeBuiltFailsStartUp) {
  shell.fail_with = "no display";
  const Status result = setup_app(t.app, inputs);
  ASSERT_FALSE(result);
  // The shell's error is returned behind a fixed prefix.
  EXPECT_EQ(result.error(), "couldn't build the main window: no display");
}

// Preview windows that always report themselves visible and count each close, so the test can tell
// that the idle lock closed every one.
class StayingPreviews final : public platform::PreviewWindows {
 public:
  class Window final : public platform::PreviewWindow {
   public:
    explicit Window(int* closed) : closed_(closed) {}
    bool visible_or_minimised() override { return true; }
    void close() override { ++*closed_; }

   private:
    int* closed_;
  };
  Result<std::unique_ptr<platform::PreviewWindow>> open(const fs::path&, const std::string&,
                                                        bool) override {
    return std::unique_ptr<platform::PreviewWindow>(std::make_unique<Window>(&closed));
  }
  int closed = 0;
};

// Setup must delete a leftover preview folder under looks.noindex. Then two previews are opened,
// each with a copy guard on its own folder.
TEST_F(Setup, LeftoverPreviewsGoAndTheIdleLockClosesTheOpenOnesAndShowsTheLockPage) {
  testing::write_file(inputs.dirs.data / "looks.noindex/0ab1/old.docx", "left over");
  StayingPreviews windows;
  t.app.platform.main_thread = std::make_shared<InlineMainThread>();
  t.app.platform.previews = &windows;
  ASSERT_TRUE(setup_app(t.app, inputs));
  const fs::path looks = inputs.dirs.data / "looks.noindex";
  EXPECT_FALSE(fs::exists(looks / "0ab1"));
  EXPECT_EQ(mode_of(looks), 0700u);
  ASSERT_TRUE(t.app.previews && t.app.preview_tick);

  std::vector<fs::path> folders;
  for (const char* name : {"a", "b"}) {
    folders.push_back(looks / name);
    testing::write_file(looks / name / "doc.pdf", "%PDF");
    auto reply = std::make_shared<PreviewReply>();
    t.app.previews->open_preview_window({(looks / name / "doc.pdf").string(), name,
                                         std::make_shared<PreviewCopyGuard>(looks / name), true,
                                         reply});
  }
  ASSERT_EQ(t.app.previews->open_count(), 2u);

  testing::LogCapture log;
  IdleLock idle = idle_lock(t.app);
  // 600 seconds of idle matches the "10 min" in the expected log line. The round locks the app,
  // closes both windows, removes their folders and loads the lock page.
  EXPECT_EQ(idle.idle_round(t.clock.monotonic_now(), 600.0), IdleVerdict::lock);
  EXPECT_TRUE(t.app.lock->locked.load());
  EXPECT_TRUE(log.contains("locked after 10 min idle"));
  EXPECT_EQ(windows.closed, 2);
  EXPECT_EQ(t.app.previews->open_count(), 0u);
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(t.windows.window()->loaded(), std::vector<std::string>{"orvanta://localhost/locked"});
}

class FixedProbe final : public platform::DiskEncryptionProbe {
 public:
  explicit FixedProbe(DiskEncryption state) : state_(state) {}
  DiskEncryption probe(const fs::path&) override { return state_; }

 private:
  DiskEncryption state_;
};

// Only the off state warns, and undetermined passes through without a log line.
TEST(CheckFileVault, StatesAndWarning) {
  const std::vector<std::tuple<DiskEncryption, DiskEncryption, bool>> cases = {
      {DiskEncryption::on, DiskEncryption::on, false},
      {DiskEncryption::off, DiskEncryption::off, true},
      {DiskEncryption::undetermined, DiskEncryption::undetermined, false},
  };
  for (const auto& [probed, expected, warns] : cases) {
    testing::LogCapture log;
    FixedProbe probe(probed);
    EXPECT_EQ(check_filevault(probe, "/"), expected);
    EXPECT_EQ(log.messages(),
              warns ? std::vector<std::string>{"WARN orvanta_desktop_lib: disk encryption is off: "
                                               "downloaded files will sit on an unencrypted disk"}
                    : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvanta
