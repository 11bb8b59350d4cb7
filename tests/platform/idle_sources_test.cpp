// The idle-time sources beside XScreenSaver: the order they are tried in for each kind of
// session and the log line naming the one chosen; the freedesktop screen saver against a
// stand-in of its interface on the private session bus (the test command runs every test
// inside dbus-run-session); the Wayland protocols against a real headless Sway, whose own
// command (`swaymsg seat - cursor move`) is the input.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "platform/linux/glib_holders.h"
#include "platform/linux/idle_time_linux.h"
#include "pump_until.h"

namespace orvanta::platform::linux_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the choice

class FixedIdle final : public IdleTime {
 public:
  std::optional<double> seconds_since_input() override { return 1.0; }
};

TEST(IdleSourceChoice, TriesTheSessionsSourcesInOrderAndLogsTheOneChosen) {
  using S = IdleSource;
  struct Case {
    SessionKind session;
    std::vector<S> offered;
    std::optional<S> chosen;
  };
  const std::vector<Case> cases = {
      // GNOME on Wayland answers through Mutter even where it also has a screen saver.
      {{"wayland", true, true}, {S::mutter, S::screensaver}, S::mutter},
      // KDE Plasma on Wayland: the screen saver's idle time before its Wayland protocols.
      {{"wayland", true, true}, {S::screensaver, S::ext_idle_notify, S::kde_idle}, S::screensaver},
      // A wlroots compositor: the standard protocol first, KDE's older one where it is alone.
      {{"wayland", true, false}, {S::ext_idle_notify, S::kde_idle}, S::ext_idle_notify},
      {{"wayland", true, true}, {S::kde_idle, S::xscreensaver}, S::kde_idle},
      // No session type said, but a Wayland display: a Wayland session.
      {{"", true, false}, {S::kde_idle}, S::kde_idle},
      // Xwayland's XScreenSaver sees only X clients' input: never used on Wayland.
      {{"wayland", true, true}, {S::xscreensaver}, std::nullopt},
      // X11: XScreenSaver, else the screen saver.
      {{"x11", true, true}, {S::xscreensaver, S::screensaver, S::kde_idle}, S::xscreensaver},
      {{"x11", false, true}, {S::screensaver}, S::screensaver},
      {{"", false, true}, {S::mutter}, std::nullopt},
      // No display at all: only the bus may know.
      {{"tty", false, false}, {S::screensaver}, S::screensaver},
      {{"tty", false, false}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session.session_type + (c.session.wayland_display ? " +wayland" : "") +
                 (c.session.x_display ? " +x" : ""));
    orvanta::testing::LogCapture logs;
    std::vector<S> tried;
    std::unique_ptr<IdleTime> made =
        first_idle_source(idle_source_order(c.session), [&](S s) -> std::unique_ptr<IdleTime> {
          tried.push_back(s);
          for (S o : c.offered) {
            if (o == s) return std::make_unique<FixedIdle>();
          }
          return nullptr;
        });
    EXPECT_EQ(made != nullptr, c.chosen.has_value());
    if (c.chosen) {
      EXPECT_EQ(tried.back(), *c.chosen);
      EXPECT_TRUE(logs.contains("idle time from " + std::string(idle_source_name(*c.chosen))))
          << ::testing::PrintToString(logs.messages());
    } else {
      EXPECT_FALSE(logs.contains("idle time from")) << ::testing::PrintToString(logs.messages());
    }
  }
}

// ---- the freedesktop screen saver on the private bus

constexpr const char* kScreenSaverXml = R"(
<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
</interface></node>)";

struct StandIn {
  std::optional<guint32> idle_ms;  // none: the call fails, as GNOME's screen saver answers
  int calls = 0;
};

void on_screensaver_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant*, GDBusMethodInvocation* call,
                         gpointer data) {
  auto* stand_in = static_cast<StandIn*>(data);
  ++stand_in->calls;
  if (std::string_view(method) == "GetSessionIdleTime" && stand_in->idle_ms) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", *stand_in->idle_ms));
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                               "not implemented");
  }
}

// Runs the source's blocking calls on a thread of their own while this thread serves the
// stand-in.
template <class F>
auto off_thread(F f) {
  decltype(f()) result{};
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = f();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  const bool finished = pump_until([&] { return done.load(); });
  t.join();
  EXPECT_TRUE(finished);
  return result;
}

TEST(ScreenSaverIdleTime, ReadsTheSessionIdleTimeAndRefusesWhereTheCallFails) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
      FAIL() << "no session bus: run under dbus-run-session";
    }
    GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }
  // Nobody owns the name yet.
  EXPECT_EQ(off_thread([] { return screensaver_idle_time(); }), nullptr);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScreenSaverXml, error.out());
  ASSERT_NE(node, nullptr);
  StandIn stand_in;
  static const GDBusInterfaceVTable vtable = {on_screensaver_call, nullptr, nullptr, {}};
  const guint object = g_dbus_connection_register_object(bus.get(), "/org/freedesktop/ScreenSaver",
                                                         node->interfaces[0], &vtable, &stand_in,
                                                         nullptr, error.out());
  ASSERT_NE(object, 0u);
  bool owned = false;
  const guint name = g_bus_own_name_on_connection(
      bus.get(), "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
      &owned, nullptr);
  ASSERT_TRUE(pump_until([&] { return owned; }));

  // A screen saver that refuses the call is no source.
  EXPECT_EQ(off_thread([] { return screensaver_idle_time(); }), nullptr);
  EXPECT_GE(stand_in.calls, 1);

  // One that answers is read in milliseconds at every round, and a failing round is unknown.
  stand_in.idle_ms = 4500;
  std::unique_ptr<IdleTime> source = off_thread([] { return screensaver_idle_time(); });
  ASSERT_NE(source, nullptr);
  auto read = [&] { return off_thread([&] { return source->seconds_since_input(); }); };
  EXPECT_EQ(read(), std::optional<double>(4.5));
  stand_in.idle_ms = 601'000;
  EXPECT_EQ(read(), std::optional<double>(601.0));
  stand_in.idle_ms.reset();
  EXPECT_EQ(read(), std::nullopt);

  off_thread([&] {
    source.reset();
    return 0;
  });
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus.get(), object);
  g_dbus_node_info_unref(node);
}

// ---- Wayland, against a headless Sway

bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// A headless Sway on a private runtime folder, stopped when the value goes. Sway refuses to
// run as root, so as root it runs as nobody.
class HeadlessSway {
 public:
  HeadlessSway() {
    runtime_ = dir_.path() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    const bool root = ::geteuid() == 0;
    // Nobody must reach its runtime folder and read its configuration.
    if (root) {
      fs::permissions(dir_.path(),
                      fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      if (::chown(runtime_.c_str(), 65534, 65534) != 0) return;
    }
    const fs::path config = dir_.path() / "config";
    std::ofstream(config) << "output HEADLESS-1 resolution 640x480\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
      ::setenv("WLR_BACKENDS", "headless", 1);
      ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
      ::setenv("WLR_RENDERER", "pixman", 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("DISPLAY");
      const std::string log = (dir_.path() / "sway.log").string();
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) ::_exit(126);
      if (root) {
        ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway",
                 "-c", config.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  ~HeadlessSway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The compositor's display and IPC socket, once both are there.
  bool wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) {
          display_ = entry.path().string();
        }
        if (name.rfind("sway-ipc.", 0) == 0) ipc_ = entry.path().string();
      }
      if (!display_.empty() && !ipc_.empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const std::string& display() const { return display_; }

  bool offers(const std::string& interface) const {
    const std::string command = "XDG_RUNTIME_DIR='" + runtime_.string() + "' WAYLAND_DISPLAY='" +
                                display_ + "' wayland-info 2>/dev/null | grep -q \"'" + interface +
                                "'\"";
    return std::system(command.c_str()) == 0;
  }

  // Input by the compositor's own means: the seat's pointer moves.
  bool move_pointer() const {
    const std::string command = "swaymsg -s '" + ipc_ + "' seat - cursor move 3 3 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::string log() const {
    std::ifstream in(dir_.path() / "sway.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  orvanta::testing::TempDir dir_;
  fs::path runtime_;
  pid_t pid_ = -1;
  std::string display_;
  std::string ipc_;
};

// Reads the source until the check holds or the deadline passes.
template <class Check>
bool reads_until(IdleTime& source, Check check, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<double> idle = source.seconds_since_input();
    if (check(idle)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(WaylandIdleTime, ToldIdleAfterTheThresholdAndActiveAgainAfterInput) {
  for (const char* tool : {"sway", "swaymsg", "wayland-info"}) {
    if (!have(tool)) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << tool << " is not installed";
      }
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  HeadlessSway sway;
  ASSERT_TRUE(sway.wait_ready()) << sway.log();
  constexpr auto kThreshold = 400ms;
  struct Case {
    const char* interface;
    std::unique_ptr<IdleTime> (*make)(std::chrono::milliseconds, const std::string&);
  };
  const std::vector<Case> cases = {{"ext_idle_notifier_v1", ext_idle_notify_time},
                                   {"org_kde_kwin_idle", kde_idle_time}};
  int tested = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    std::unique_ptr<IdleTime> source = c.make(kThreshold, sway.display());
    if (!sway.offers(c.interface)) {
      // This compositor's version lacks the protocol: no source, so the next one is tried.
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ++tested;
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(sway.move_pointer());
    // Nobody touches the seat: once told, the source reads at least the threshold.
    ASSERT_TRUE(reads_until(*source, [](std::optional<double> s) { return s && *s >= 0.4; }));
    ASSERT_TRUE(sway.move_pointer());
    // The compositor says idle again a threshold after the input, and on a loaded machine both
    // news can come in one round trip, so the active reading (0) may never be seen. Either way
    // input ended the idle time when it counts from after the input: the idle time before it
    // would by now read more than the threshold plus the time since.
    const auto moved = std::chrono::steady_clock::now();
    std::optional<double> last;
    ASSERT_TRUE(reads_until(*source,
                            [&](std::optional<double> s) {
                              last = s;
                              const std::chrono::duration<double> since =
                                  std::chrono::steady_clock::now() - moved;
                              return s && (*s == 0.0 || *s < 0.4 + since.count());
                            }))
        << "input did not end the idle time; last read "
        << (last ? std::to_string(*last) + " s" : std::string("nothing"));
  }
  EXPECT_GE(tested, 1) << "the compositor offers neither idle protocol";
  // No compositor there: no source.
  EXPECT_EQ(kde_idle_time(kThreshold, "/nonexistent/wayland-9"), nullptr);
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
