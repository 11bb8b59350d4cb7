// orvanta-test-host: the host's router with test doubles for the platform, served as plain
// HTTP on 127.0.0.1 so that headless Chromium can load the real pages, shim and bridge.
//
//   orvanta-test-host [--port N] [--state-dir DIR] [--locked]
//
// --port       the port to listen on (default 0: any free port)
// --state-dir  where the app's cache, data and config folders go (default: a new folder under
//              the temporary folder, removed at exit); prefs.json is read from DIR/config
// --locked     start with the app locked
//
// Prints "listening on http://127.0.0.1:{port}/" once it serves, then runs until SIGINT or
// SIGTERM.
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "assets/file_table.h"
#include "assets/pages.h"
#include "fakes/shell_doubles.h"
#include "fakes/temp_dir.h"
#include "lib/app.h"
#include "lib/log.h"
#include "lib/router.h"
#include "lib/runtime.h"
#include "lib/setup.h"
#include "session/prefs.h"
#include "test_host/loopback_server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta;

struct Options {
  std::uint16_t port = 0;
  std::optional<fs::path> state_dir;
  bool locked = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      const std::string_view value = argv[++i];
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    } else if (arg == "--state-dir" && has_value) {
      options.state_dir = fs::path(argv[++i]);
    } else if (arg == "--locked") {
      options.locked = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The router answers page paths with its own fallback until it calls the page server; the
// test host serves them the way the router's lock gate and page fallback are meant to.
bool is_page_path(std::string_view path) {
  return !path.starts_with("/__") && !path.starts_with("/api/");
}

asio::awaitable<Reply> answer(App& app, const FileTable& files, const UiPrefsSource& ui_prefs,
                              Request request) {
  if (is_page_path(request.path)) {
    co_return app.lock->locked.load() ? lock_page() : serve_asset(request, files, ui_prefs);
  }
  co_return co_await route_request(app, std::move(request));
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: orvanta-test-host [--port N] [--state-dir DIR] [--locked]\n";
    return 2;
  }

  // The host's log goes to standard error, where the browser tests show it on failure.
  log::install_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  std::optional<testing::TempDir> scratch;
  fs::path state;
  if (options->state_dir) {
    state = *options->state_dir;
  } else {
    scratch.emplace();
    state = scratch->path();
  }

  testing::RecordingNotifier notifier;
  testing::RecordingDock dock;
  testing::FakeWindows windows;
  testing::RecordingInhibitor inhibitor;
  windows.open();

  Runtime runtime(2, 2);
  App app;
  app.platform.notifier = &notifier;
  app.platform.dock = &dock;
  app.platform.windows = &windows;
  app.platform.power = &inhibitor;
  app.runtime = &runtime;
  app.base = *parse_url("https://api.orvanta.test");

  const AppDirs dirs{state / "cache", state / "data", state / "config", state / "log"};
  if (auto ready = setup_app(app, SetupInputs{dirs, "1.0.3", "", "Test Mac"}); !ready) {
    std::cerr << "orvanta-test-host: setup failed: " << ready.error() << "\n";
    return 1;
  }
  if (options->locked) app.lock->locked.store(true);

  const PrefsStore prefs(dirs.config);
  const FileTable files;
  const UiPrefsSource ui_prefs = [&prefs] { return prefs.ui(); };

  testing::RequestHandler handler = [&](Request request) {
    return answer(app, files, ui_prefs, std::move(request));
  };

  std::optional<testing::LoopbackServer> server;
  try {
    server.emplace(runtime.io(), options->port, handler);
  } catch (const std::exception& e) {
    std::cerr << "orvanta-test-host: cannot listen: " << e.what() << "\n";
    return 1;
  }

  std::promise<void> stop;
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });

  std::cout << "listening on http://127.0.0.1:" << server->port() << "/" << std::endl;
  stop.get_future().wait();
  runtime.stop();
  return 0;
}
