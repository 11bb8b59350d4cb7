// The benchmark storage server (nginx on loopback TLS, bench/rig/) for the page benchmarks in
// JavaScript, which cannot link the rig. Starts it, prints one JSON line
//   {"ca": FILE, "connect_to": [...], "root": DIR, "version": "nginx/..."}
// (the files of objects stored at KEY lie at DIR/KEY), then answers one JSON line per request
// line on standard input:
//   {"curl_upload": [FILE, ...], "parallel": N}
//     -> {"ok": true|false, "error": "...", "wall_seconds": S, "cpu_seconds": S, "peak_rss_mib": M}
// the curl tool PUTting each file to the server at most N at once (the copies are removed
// afterwards). Stops nginx and removes its folder at the end of standard input.
//
//   build/bench/storage_server
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rig/curl_tool.h"
#include "rig/nginx_storage.h"

namespace {

using namespace orvanta::bench;
namespace fs = std::filesystem;

constexpr std::string_view kBucket = "orvanta-bench";
constexpr std::string_view kCurlPrefix = "curl";

nlohmann::json curl_reply(const NginxStorage& nginx, const nlohmann::json& request) {
  const nlohmann::json& files = request["curl_upload"];
  const int parallel = request.value("parallel", 1);
  if (!files.is_array() || parallel < 1) return {{"ok", false}, {"error", "bad request"}};
  std::vector<std::pair<fs::path, std::string>> puts;
  for (const nlohmann::json& file : files) {
    if (!file.is_string()) return {{"ok", false}, {"error", "files must be paths"}};
    puts.emplace_back(file.get<std::string>(),
                      nginx.url(kBucket, fmt::format("{}/{}", kCurlPrefix, puts.size())));
  }
  const CurlResult result = curl_upload(nginx.transport(), puts, parallel);
  std::error_code ec;
  fs::remove_all(nginx.object_file(kBucket, kCurlPrefix), ec);
  return {{"ok", result.ok},
          {"error", result.error},
          {"wall_seconds", result.cost.wall_seconds},
          {"cpu_seconds", result.cost.cpu_seconds},
          {"peak_rss_mib", result.cost.peak_rss_mib}};
}

int serve() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("orvanta-storage-{}", getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  int status = 0;
  {
    auto started = NginxStorage::start(dir);
    if (!started) {
      std::fprintf(stderr, "storage_server: %s\n", started.error().c_str());
      status = 1;
    } else {
      const NginxStorage& nginx = **started;
      std::cout << nlohmann::json{{"ca", nginx.ca_file().string()},
                                  {"connect_to", nginx.connect_to()},
                                  {"root", nginx.object_file(kBucket, "").string()},
                                  {"version", nginx.version()}}
                       .dump()
                << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
        const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        nlohmann::json reply = request.is_object() && request.contains("curl_upload")
                                   ? curl_reply(nginx, request)
                                   : nlohmann::json{{"ok", false}, {"error", "unknown request"}};
        std::cout << reply.dump() << std::endl;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace

int main() {
  try {
    return serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage_server: %s\n", e.what());
    return 1;
  }
}
