// orvanta-test-host: the host's route_request with test doubles for the platform, served as
// plain HTTP/1.1 on 127.0.0.1 so that headless Chromium can load the real pages, shim and
// bridge. Test-only: local routes on a TCP port would be open to any local process, so this is
// never built into the product.
//
//   orvanta-test-host --port N --home DIR [--locked] [--key-store DIR]
//                     [--owner-auth confirm|cancel|fail|unavailable] [--opener-log FILE]
//                     [--api-base URL --ca FILE --connect-to HOST:PORT:ADDR:PORT ...]
//                     [--drop-record FILE]
//   orvanta-test-host --menu-scripts
//
// With --menu-scripts alone it prints, as one JSON object, the script each item of the app
// menu runs in the window, unlocked and locked ({"unlocked": {id: script or null}, "locked":
// ...}), and exits, so a page test can run them in the real page. Otherwise it prints "listening on
// http://127.0.0.1:PORT" once it serves, then runs until SIGTERM or SIGINT. Every XDG folder lies
// below DIR, which stands in for HOME. The secret store is in memory, or in files under --key-store
// so a restart finds it; the owner's authentication and the device key's presence check answer as
// --owner-auth says (confirm by default). With
// --opener-log, "open in the default app" succeeds without starting anything and appends the
// path (or address) to FILE, one a line; without it nothing can be opened. The shell's record
// of the latest drop on the window is read from --drop-record FILE at each claim (a change
// count on the first line, then one absolute path a line); without it no drop can be read.
// The log goes to standard error.
#include <spdlog/sinks/stdout_sinks.h>

#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "device/enclave_keys.h"
#include "fakes/file_key_store.h"
#include "fakes/memory_key_store.h"
#include "fakes/owner_auth_double.h"
#include "fakes/shell_doubles.h"
#include "http/curl/curl_client.h"
#include "lib/app.h"
#include "lib/router.h"
#include "lib/setup.h"
#include "menu/menu.h"
#include "platform/opener.h"
#include "platform/drag_source.h"
#include "test_host/loopback_server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta;

struct Options {
  std::uint16_t port = 0;
  fs::path home;
  bool locked = false;
  std::optional<fs::path> key_store;  // none: in memory
  platform::AuthOutcome owner_auth = platform::AuthOutcome::confirmed;
  std::optional<std::string> api_base;  // none: no service, and no HTTP client at all
  http::TransportOptions transport;
  std::optional<fs::path> opener_log;   // none: no default app at all
  std::optional<fs::path> drop_record;  // none: no drop can be read
};

// Stands in for the desktop's default apps: nothing is launched, the request is appended to a
// file the test reads (one write per line, so lines never interleave).
class LoggingOpener final : public platform::Opener {
 public:
  explicit LoggingOpener(fs::path file) : file_(std::move(file)) {}
  Status open_with_default_app(const fs::path& path) override { return append(path.string()); }
  Status open_uri(const std::string& uri) override { return append(uri); }

 private:
  Status append(const std::string& what) {
    if (what.find('\n') != std::string::npos) return fail("a line break in the name");
    const UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return fail(std::strerror(errno));
    const std::string line = what + "\n";
    const ssize_t written = ::write(fd.get(), line.data(), line.size());
    if (written < 0) return fail(std::strerror(errno));
    if (written != static_cast<ssize_t>(line.size())) return fail("short write");
    return {};
  }

  fs::path file_;
};

// The drop record as a test wrote it into a file, standing in for the window's drag data.
class FileDragSource final : public platform::DragSource {
 public:
  explicit FileDragSource(fs::path file) : file_(std::move(file)) {}

  bool read_last_drop(std::function<void(platform::DropRecord)> reply) override {
    platform::DropRecord record;
    std::ifstream in(file_);
    std::string line;
    if (std::getline(in, line)) {
      std::from_chars(line.data(), line.data() + line.size(), record.change_count);
      while (std::getline(in, line)) {
        if (!line.empty()) record.paths.push_back(line);
      }
    }
    reply(std::move(record));
    return true;
  }

 private:
  const fs::path file_;
};

constexpr const char* kUsage =
    "usage: orvanta-test-host --port N --home DIR [--locked] [--key-store DIR] "
    "[--owner-auth confirm|cancel|fail|unavailable] [--opener-log FILE] "
    "[--api-base URL --ca FILE --connect-to HOST:PORT:ADDR:PORT ...] [--drop-record FILE]\n"
    "       orvanta-test-host --menu-scripts\n";

// Every own item of the app menu with the script it runs, unlocked and locked.
int print_menu_scripts() {
  nlohmann::json out = {{"unlocked", nlohmann::json::object()},
                        {"locked", nlohmann::json::object()}};
  for (const auto& sub : app_menu()) {
    for (const platform::MenuItem& item : sub.items) {
      if (item.kind != platform::MenuItem::Kind::own) continue;
      for (const bool locked : {false, true}) {
        const std::optional<std::string> script = menu_script(item.id, locked);
        out[locked ? "locked" : "unlocked"][item.id] =
            script ? nlohmann::json(*script) : nlohmann::json(nullptr);
      }
    }
  }
  std::cout << out.dump() << "\n";
  return 0;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      const std::string_view v = argv[++i];
      const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), o.port);
      if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
      have_port = true;
    } else if (arg == "--home" && has_value) {
      o.home = argv[++i];
    } else if (arg == "--locked") {
      o.locked = true;
    } else if (arg == "--key-store" && has_value) {
      o.key_store = argv[++i];
    } else if (arg == "--owner-auth" && has_value) {
      const std::string_view v = argv[++i];
      if (v == "confirm") {
        o.owner_auth = platform::AuthOutcome::confirmed;
      } else if (v == "cancel") {
        o.owner_auth = platform::AuthOutcome::cancelled;
      } else if (v == "fail") {
        o.owner_auth = platform::AuthOutcome::failed;
      } else if (v == "unavailable") {
        o.owner_auth = platform::AuthOutcome::unavailable;
      } else {
        return std::nullopt;
      }
    } else if (arg == "--opener-log" && has_value) {
      o.opener_log = argv[++i];
    } else if (arg == "--api-base" && has_value) {
      o.api_base = argv[++i];
    } else if (arg == "--ca" && has_value) {
      o.transport.ca_file = argv[++i];
    } else if (arg == "--connect-to" && has_value) {
      o.transport.connect_to.emplace_back(argv[++i]);
    } else if (arg == "--drop-record" && has_value) {
      o.drop_record = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (!have_port || o.home.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--menu-scripts") return print_menu_scripts();
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  log::install_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  const std::string home = fs::absolute(options->home).string();
  const EnvLookup env = [&home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;  // every XDG folder falls back below HOME
  };
  const Result<AppDirs> dirs = app_dirs(env);
  const std::optional<Url> base =
      parse_url(options->api_base.value_or("https://files.orvanta.test"));
  if (!dirs || !base) {
    std::cerr << "orvanta-test-host: bad --home or --api-base\n";
    return 2;
  }

  testing::RecordingNotifier notifier;
  testing::RecordingDock dock;
  testing::FakeWindows windows;
  testing::RecordingInhibitor inhibitor;
  testing::MemoryKeyStores memory_stores;
  std::optional<testing::FileKeyStores> file_stores;
  if (options->key_store) file_stores.emplace(*options->key_store);
  KeyStoreFactory& key_stores =
      file_stores ? static_cast<KeyStoreFactory&>(*file_stores) : memory_stores;
  testing::ScriptedOwnerAuth owner_auth(options->owner_auth);
  EnclavePlatform enclave(owner_auth, key_stores);
  std::optional<LoggingOpener> opener;
  if (options->opener_log) opener.emplace(fs::absolute(*options->opener_log));
  windows.open();

  Runtime runtime(2, 4);
  std::optional<FileDragSource> drag_source;
  App app;
  app.platform.notifier = &notifier;
  app.platform.dock = &dock;
  app.platform.windows = &windows;
  app.platform.power = &inhibitor;
  app.platform.key_stores = &key_stores;
  app.platform.owner_auth = &owner_auth;
  if (opener) app.platform.opener = &*opener;
  app.runtime = &runtime;
  if (options->drop_record) app.platform.drag_source = &drag_source.emplace(*options->drop_record);
  // Downloads land below DIR too, never in the real user's home.
  app.downloads =
      std::make_shared<Downloads>(env, [&home]() -> std::optional<std::string> { return home; });

  if (options->api_base) {
    auto upstream =
        make_upstream(*base, http::make_curl_client, system_clock(), options->transport);
    if (!upstream) {
      std::cerr << "orvanta-test-host: " << upstream.error() << "\n";
      return 1;
    }
    app.upstream = std::move(*upstream);
  } else {
    // Without a service nothing may leave the machine, not even a name look-up.
    app.upstream.base = *base;
  }
  auto config = make_app_config();
  if (!config) {
    std::cerr << "orvanta-test-host: " << config.error() << "\n";
    return 1;
  }
  app.config = std::make_shared<const AppConfig>(std::move(*config));

  if (auto ready = setup_app(app, SetupInputs{*dirs, app.config->version, "", "Test Mac"});
      !ready) {
    std::cerr << "orvanta-test-host: setup failed: " << ready.error() << "\n";
    return 1;
  }
  if (options->locked) app.lock->locked.store(true);

  std::optional<testing::LoopbackServer> server;
  try {
    server.emplace(runtime.io(), options->port,
                   [&app](Request request) { return route_request(app, std::move(request)); });
  } catch (const std::exception& e) {
    std::cerr << "orvanta-test-host: cannot listen: " << e.what() << "\n";
    return 1;
  }
  // The pages come over loopback HTTP, and their requests carry that origin.
  app.page_origin = "http://127.0.0.1:" + std::to_string(server->port());
  server->start();

  std::promise<void> stop;
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });

  std::cout << "listening on http://127.0.0.1:" << server->port() << std::endl;
  stop.get_future().wait();
  server.reset();
  runtime.stop();
  return 0;
}
