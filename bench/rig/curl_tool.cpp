#include "rig/curl_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace orvanta::bench {
namespace {

std::vector<std::string> common(const http::TransportOptions& transport, std::size_t count,
                                int parallel) {
  std::vector<std::string> argv = {"curl",      "-sS", "--no-progress-meter",
                                   "--http1.1", "-w",  "%{http_code}\\n"};
  if (!transport.ca_file.empty()) {
    argv.push_back("--cacert");
    argv.push_back(transport.ca_file);
  }
  for (const auto& entry : transport.connect_to) {
    argv.push_back("--connect-to");
    argv.push_back(entry);
  }
  if (count > 1) {
    argv.push_back("--parallel");
    argv.push_back("--parallel-immediate");
    argv.push_back("--parallel-max");
    argv.push_back(std::to_string(parallel));
  }
  return argv;
}

// Every transfer printed a 2xx status.
CurlResult finish(const Finished& run, std::size_t count) {
  CurlResult result;
  result.cost = run.cost;
  if (run.exit_status != 0) {
    result.error = "curl exited with " + std::to_string(run.exit_status);
    return result;
  }
  std::istringstream lines(run.output);
  std::string line;
  std::size_t good = 0;
  while (std::getline(lines, line)) {
    if (line.size() == 3 && line[0] == '2') ++good;
  }
  if (good != count) {
    result.error = "curl: " + std::to_string(good) + " of " + std::to_string(count) +
                   " transfers answered 2xx";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

CurlResult curl_upload(const http::TransportOptions& transport,
                       const std::vector<std::pair<std::filesystem::path, std::string>>& puts,
                       int parallel) {
  std::vector<std::string> argv = common(transport, puts.size(), parallel);
  argv.push_back("-H");
  argv.push_back("Expect:");
  for (const auto& [file, url] : puts) {
    argv.push_back("-T");
    argv.push_back(file.string());
    argv.push_back(url);
    argv.push_back("-o");
    argv.push_back("/dev/null");
  }
  return finish(run_process(argv), puts.size());
}

CurlResult curl_download(const http::TransportOptions& transport,
                         const std::vector<std::string>& urls, int parallel,
                         const std::vector<std::filesystem::path>& files) {
  if (!files.empty() && files.size() != urls.size()) {
    return CurlResult{false, "curl: one file per URL", {}};
  }
  std::vector<std::string> argv = common(transport, urls.size(), parallel);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back(files.empty() ? std::string("/dev/null") : files[i].string());
    argv.push_back(urls[i]);
  }
  return finish(run_process(argv), urls.size());
}

CurlResult curl_download_synced(const http::TransportOptions& transport,
                                const std::vector<std::string>& urls, int parallel,
                                const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return CurlResult{false, "cannot make " + folder.string() + ": " + error.message(), {}};
  std::vector<std::filesystem::path> files;
  files.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i)
    files.push_back(folder / (std::to_string(i) + ".bin"));
  CurlResult result = curl_download(transport, urls, parallel, files);
  if (result.ok) {
    const SelfCost syncing;
    for (const std::filesystem::path& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!synced) {
        result.ok = false;
        result.error = "cannot sync " + file.string();
        break;
      }
    }
    const ProcessCost synced = syncing.stop();
    result.cost.wall_seconds += synced.wall_seconds;
    result.cost.cpu_seconds += synced.cpu_seconds;
  }
  for (const std::filesystem::path& file : files) std::filesystem::remove(file, error);
  return result;
}

}  // namespace orvanta::bench
