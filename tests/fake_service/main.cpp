// orvanta-fake-service: the fake service API and object storage for other processes.
//   orvanta-fake-service --port N --state-dir DIR [--storage-port N] [--control-port N]
//                        [--storage-root DIR] [--storage-access-key ID]
//                        [--storage-secret-file FILE] [--storage-idle-ms N]
// Writes DIR/ca.pem, prints "service https://files.orvanta.test:PORT" and "storage PORT" (and
// "control PORT" when a control port is given), and serves until SIGTERM or SIGINT, then
// exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/control_channel.h"
#include "fake_service/fake_service.h"

namespace {

int usage(std::string_view problem) {
  std::cerr << "orvanta-fake-service: " << problem << "\n"
            << "usage: orvanta-fake-service --port N --state-dir DIR [--storage-port N] "
               "[--control-port N] [--storage-root DIR] [--storage-access-key ID] "
               "[--storage-secret-file FILE] [--storage-idle-ms N]\n";
  return 2;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  orvanta::testing::FakeServiceOptions options;
  bool have_port = false;
  std::optional<std::uint16_t> control_port;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    if (arg == "--port" || arg == "--storage-port") {
      auto port = port_number(value);
      if (!port) return usage("bad port " + std::string(value));
      (arg == "--port" ? options.port : options.storage_port) = *port;
      have_port = have_port || arg == "--port";
    } else if (arg == "--control-port") {
      control_port = port_number(value);
      if (!control_port) return usage("bad port " + std::string(value));
    } else if (arg == "--state-dir") {
      options.state_dir = value;
    } else if (arg == "--storage-root") {
      options.storage_root = value;
    } else if (arg == "--storage-access-key") {
      options.storage_access_key = value;
    } else if (arg == "--storage-secret-file") {
      // From a file, so that the secret is not in the process list.
      std::ifstream in{std::string(value)};
      std::getline(in, options.storage_secret_key);
      if (!in && options.storage_secret_key.empty())
        return usage("can't read the secret from " + std::string(value));
    } else if (arg == "--storage-idle-ms") {
      const std::string text(value);
      char* end = nullptr;
      const long long ms = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || ms <= 0) return usage("bad idle limit " + text);
      options.storage_idle_limit = std::chrono::milliseconds(ms);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (!have_port) return usage("--port is required (0 picks a free one)");
  if (options.state_dir.empty()) return usage("--state-dir is required");

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::cerr << "orvanta-fake-service: can't block signals\n";
    return 1;
  }

  try {
    orvanta::testing::FakeService service(options);
    std::optional<orvanta::testing::ControlChannel> control;
    if (control_port) control.emplace(service, *control_port);
    std::cout << "service " << service.base_url() << "\n"
              << "storage " << service.storage_port() << "\n";
    if (control) std::cout << "control " << control->port() << "\n";
    std::cout << std::flush;
    int received = 0;
    if (sigwait(&stop, &received) != 0) return 1;
  } catch (const std::exception& e) {
    std::cerr << "orvanta-fake-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
