// The idle lock in the real window. The app is built as orvanta-desktop builds it (the GTK
// shell, the app scheme, the real router and proxies, the idle-lock thread with XScreenSaver's
// idle time) with the idle lock at 1 minute, signed in against the in-process fake service;
// nobody touches the display.
//
//   orvanta-smoke-idle idle       the window shows /locked and the log says "locked after 1 min
//                                 idle", at the first round that read 60 s of idle time or more
//   orvanta-smoke-idle transfer   the main page downloads a file through the bridge, its
//                                 fragment and the server copy stalled in the fake; two rounds
//                                 past 60 s of idle time go by and the app is still unlocked
//
// The idle-time source is the product's, read through a recorder so that the program knows
// when a round has read the idle time, and whether the lock was set before it; in transfer mode
// the rounds start once the download runs, and the second round past the threshold proves the
// first one has finished. Exit 0 on a pass; 1 on a failure or after 600 s; 77 without an X11
// display with XScreenSaver. Run both modes side by side on one display (idle_smoke.sh).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assets/app_config.h"
#include "base/data_dirs.h"
#include "base/env.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/runtime.h"
#include "fake_service/api_download.h"
#include "fakes/log_capture.h"
#include "fakes/memory_key_store.h"
#include "fakes/service_fixture.h"
#include "fakes/shell_doubles.h"
#include "fakes/skip.h"
#include "fakes/temp_dir.h"
#include "lib/app.h"
#include "lib/scheme.h"
#include "lib/setup.h"
#include "platform/linux/idle_time_linux.h"
#include "platform/linux/shell.h"
#include "platform/linux/window_opener.h"
#include "smoke/smoke_window.h"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
namespace shell = orvanta::platform::linux_shell;
namespace fakes = orvanta::testing;

// Generous, for a loaded machine, where the window alone took a minute to show its page.
constexpr unsigned kTimeoutSeconds = 600;
constexpr unsigned kTickMs = 200;
constexpr std::string_view kNode = "fil_idle_smoke";
constexpr std::size_t kFileBytes = 1 << 20;
constexpr std::string_view kMainUri = "orvanta://localhost/";
constexpr std::string_view kLockedUri = "orvanta://localhost/locked";

// What the idle-lock thread has read so far. The lock is set in the round that decides it, so
// the next round finds it set and records how many rounds past the threshold came before it.
struct Readings {
  double threshold_s = 0;
  const std::atomic<bool>* locked = nullptr;
  std::atomic<int> total{0};
  std::atomic<int> past_threshold{0};
  std::atomic<int> past_before_lock{-1};
  std::atomic<double> read_at_lock{-1};  // the reading of the round that locked
  std::atomic<double> last{-1};
};

// Holds the idle-lock thread's first reading back until opened (or for good once the smoke is
// over). The display's idle time counts from its start, which on a loaded machine can pass the
// threshold before the page has even started its download.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    opened_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The product's idle-time source, each reading also counted.
class RecordedIdleTime final : public platform::IdleTime {
 public:
  RecordedIdleTime(std::unique_ptr<platform::IdleTime> inner, Readings& readings)
      : inner_(std::move(inner)), readings_(readings) {}

  std::optional<double> seconds_since_input() override {
    if (readings_.locked && readings_.locked->load() && readings_.past_before_lock.load() < 0) {
      readings_.read_at_lock = readings_.last.load();
      readings_.past_before_lock = readings_.past_threshold.load();
    }
    const std::optional<double> idle = inner_->seconds_since_input();
    readings_.last = idle.value_or(-1);
    if (idle && *idle >= readings_.threshold_s) ++readings_.past_threshold;
    ++readings_.total;
    std::fprintf(stderr, "smoke: round %d read %.1f s idle\n", readings_.total.load(),
                 idle.value_or(-1));
    return idle;
  }

 private:
  std::unique_ptr<platform::IdleTime> inner_;
  Readings& readings_;
};

// The page's own bridge starts the download and polls it, as the main page's downloads do.
std::string start_download_script() {
  return R"JS(
(() => {
  const bridge = window.__ORVANTA_DESKTOP__;
  if (!bridge || typeof bridge.download !== "function") return "no bridge";
  bridge.download({ id: ")JS" +
         std::string(kNode) + R"JS(", size: )JS" + std::to_string(kFileBytes) +
         R"JS( }, "Quarterly.pdf")
    .then((st) => console.log("download ended: " + JSON.stringify(st)),
          (e) => console.log("download failed: " + e));
  return "started";
})()
)JS";
}

class IdleSmoke {
 public:
  IdleSmoke(shell::Shell& gtk, App& app, const fakes::LogCapture& logs, const Readings& readings,
            bool transfer, const std::atomic<int>& polls, Gate& rounds)
      : gtk_(gtk),
        app_(app),
        logs_(logs),
        readings_(readings),
        transfer_(transfer),
        polls_(polls),
        rounds_(rounds) {}

  static gboolean tick(gpointer data) noexcept {
    guarded("smoke tick", [data] { static_cast<IdleSmoke*>(data)->step(); });
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_timeout(gpointer data) noexcept {
    guarded("smoke time-out", [data] {
      auto* self = static_cast<IdleSmoke*>(data);
      self->finish(false, "gave up after " + std::to_string(kTimeoutSeconds) + " s");
    });
    return G_SOURCE_REMOVE;
  }
  bool passed() const { return passed_; }

 private:
  void step() {
    if (done_) return;
    GtkWidget* window = smoke::find_toplevel(nullptr);
    WebKitWebView* view = window ? smoke::find_view(window) : nullptr;
    if (!view) return;
    const char* uri_text = webkit_web_view_get_uri(view);
    const std::string uri = uri_text ? uri_text : "";
    const bool loaded = !webkit_web_view_is_loading(view);
    const bool locked = app_.lock->locked.load();
    if (locked && readings_.past_threshold.load() == 0) {
      return finish(false, "locked before a round read " + std::to_string(readings_.threshold_s) +
                               " s of idle time");
    }
    if (transfer_) return step_transfer(view, uri, loaded, locked);

    // Judged by the round after the lock, which saw the lock set: not by when this tick, or the
    // window's load of the lock page, came round.
    const int past_before_lock = readings_.past_before_lock.load();
    if (past_before_lock == 0) {
      return finish(false, "locked before a round read " + std::to_string(readings_.threshold_s) +
                               " s of idle time");
    }
    if (past_before_lock > 1) {
      return finish(false, "not locked at the first round past the idle time but after " +
                               std::to_string(past_before_lock));
    }
    if (!locked || past_before_lock != 1 || !loaded || uri != kLockedUri) return;
    const char* title = webkit_web_view_get_title(view);
    if (!logs_.contains("locked after 1 min idle")) return;
    finish(true, "locked after " + std::to_string(readings_.read_at_lock.load()) +
                     " s idle; the window shows " + uri + " \"" + (title ? title : "") + "\"");
  }

  void step_transfer(WebKitWebView* view, const std::string& uri, bool loaded, bool locked) {
    if (locked) return finish(false, "locked while a download was running");
    // The rounds start once the download is running, so it runs through every round past the
    // threshold.
    if (app_.downloads->running() > 0) rounds_.open();
    if (!asked_ && loaded && uri == kMainUri) {
      asked_ = true;
      const std::string script = start_download_script();
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          &IdleSmoke::on_started, this);
    }
    if (readings_.past_threshold.load() < 2) return;
    const std::size_t running = app_.downloads->running();
    if (running == 0) return finish(false, "the download was not running any more");
    if (uri != kMainUri) return finish(false, "the window shows " + uri);
    finish(true, "two rounds past the idle time (last " + std::to_string(readings_.last.load()) +
                     " s), " + std::to_string(running) + " download running, " +
                     std::to_string(polls_.load()) + " status polls; still unlocked on " + uri);
  }

  static void on_started(GObject* view, GAsyncResult* result, gpointer data) noexcept {
    guarded("smoke start", [view, result, data] {
      auto* self = static_cast<IdleSmoke*>(data);
      const std::string text = smoke::evaluated_text(view, result);
      std::fprintf(stderr, "smoke: page download: %s\n", text.c_str());
      if (text != "started") self->finish(false, "the page couldn't start the download: " + text);
    });
  }

  void finish(bool passed, const std::string& detail) {
    if (done_) return;
    done_ = true;
    rounds_.open();
    passed_ = passed;
    std::printf("smoke %s: %s: %s\n", transfer_ ? "transfer" : "idle", passed ? "passed" : "FAILED",
                detail.c_str());
    std::fflush(stdout);
    gtk_.quit();
  }

  shell::Shell& gtk_;
  App& app_;
  const fakes::LogCapture& logs_;
  const Readings& readings_;
  const bool transfer_;
  const std::atomic<int>& polls_;
  Gate& rounds_;
  bool asked_ = false;
  bool done_ = false;
  bool passed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "idle" && mode != "transfer") {
    std::fprintf(stderr, "usage: orvanta-smoke-idle idle|transfer\n");
    return 2;
  }
  const bool transfer = mode == "transfer";
  fakes::LogCapture logs;

  Result<std::unique_ptr<shell::Shell>> gtk = shell::Shell::create();
  if (!gtk) {
    std::fprintf(stderr, "smoke: %s\n", gtk.error().c_str());
    return 1;
  }
  const platform::IdleTimeFactory session = shell::session_idle_time(1);
  if (!session()) {
    return orvanta::testing::missing_tool("the display's idle time (XScreenSaver extension)");
  }

  fakes::TempDir scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  fakes::ServiceFixture service;
  fakes::FakeService& fake = service.service;
  const std::string home_text = home.string();
  const EnvLookup env = [&home_text](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_text;
    if (std::string_view(name) == "ORVANTA_IDLE_LOCK_MINUTES") return "1";
    return std::nullopt;
  };
  const Result<AppDirs> dirs = app_dirs(env);
  if (!dirs) return 1;
  Upstream upstream = service.upstream(system_clock());
  // Signed in, as after the sign-in form.
  upstream.cookie_jar->set_cookie(
      upstream.base, fake.issue_session(fake.default_user().id) + "; Path=/; Secure; HttpOnly");

  // A file whose first fragment and server copy never come: the download stays running.
  fake.downloads().add_file(std::string(kNode), std::string(kFileBytes, 'q'));
  fake.fault_storage(fakes::FakeDownloads::fragment_key(kNode, 0), {.stall = true});
  fake.fault_api("/api/download/" + std::string(kNode), {.stall = true});

  fakes::RecordingNotifier notifier;
  fakes::RecordingDock dock;
  fakes::RecordingInhibitor inhibitor;
  fakes::MemoryKeyStores key_stores;
  shell::WindowOpener shell_adapter(**gtk);
  Runtime runtime(2, 4);
  Readings readings;
  Gate rounds;
  if (!transfer) rounds.open();
  std::atomic<int> polls{0};
  bool passed = false;
  {
    App app;
    app.platform.notifier = &notifier;
    app.platform.dock = &dock;
    app.platform.windows = &(*gtk)->windows();
    app.platform.shell = &shell_adapter;
    app.platform.power = &inhibitor;
    app.platform.key_stores = &key_stores;
    app.platform.main_thread = (*gtk)->main_thread();
    app.platform.idle_time = [session, &readings,
                              &rounds]() -> std::unique_ptr<platform::IdleTime> {
      rounds.wait();
      std::unique_ptr<platform::IdleTime> inner = session();
      if (!inner) return nullptr;
      return std::make_unique<RecordedIdleTime>(std::move(inner), readings);
    };
    app.runtime = &runtime;
    app.upstream = std::move(upstream);
    app.lock = std::make_shared<Lock>(idle_lock_minutes(env));
    readings.threshold_s = static_cast<double>(app.lock->idle_minutes) * 60.0;
    readings.locked = &app.lock->locked;
    app.downloads = std::make_shared<Downloads>(
        env, [&home_text]() -> std::optional<std::string> { return home_text; });
    auto config = make_app_config();
    if (!config) return 1;
    app.config = std::make_shared<const AppConfig>(std::move(*config));

    (*gtk)->set_request_handler([&app, &polls](Request request, std::function<void(Reply)> done) {
      if (request.method == "GET" && request.path.starts_with("/__download/")) ++polls;
      handle_scheme_request(app, std::move(request), std::move(done));
    });
    if (auto ready = setup_app(app, SetupInputs{*dirs, app.config->version, "", "Test Mac"});
        !ready) {
      std::fprintf(stderr, "smoke: setup failed: %s\n", ready.error().c_str());
      return 1;
    }
    IdleSmoke smoke(**gtk, app, logs, readings, transfer, polls, rounds);
    g_timeout_add(kTickMs, &IdleSmoke::tick, &smoke);
    g_timeout_add_seconds(kTimeoutSeconds, &IdleSmoke::on_timeout, &smoke);
    (*gtk)->run();
    passed = smoke.passed();
    rounds.open();          // a thread still held there ends now
    app.idle_lock.reset();  // no round after this point
    runtime.stop();
  }
  if (!passed) {
    for (const std::string& line : logs.lines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return passed ? 0 : 1;
}
