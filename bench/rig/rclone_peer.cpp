/*
 * Sets up and drives the rclone comparison against the nginx rig. start() gets an obscured
 * password from rclone itself and writes a config with a WebDAV remote at nginx's peer/ folder and
 * a crypt remote over it. It then launches webdav_meta.py on nginx's root and socket and waits for
 * the script to print ready. upload and download run rclone through run(), which prepends the
 * config and shared flags and turns a nonzero exit into an error. download also times an fsync of
 * the result with SelfCost, and the destructor stops the Python server.
 */
#include "rig/rclone_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace orvanta::bench {

Result<std::unique_ptr<RclonePeer>> RclonePeer::start(const NginxStorage& nginx,
                                                      const std::filesystem::path& dir) {
  // rclone's config holds crypt passwords in obscured form, so the fixed passphrase goes through
  // rclone obscure first. A nonzero exit here is taken to mean rclone is missing.
  const Finished obscured = run_process({"rclone", "obscure", "orvanta-bench-peer"});
  if (obscured.exit_status != 0) return fail("rclone is not installed (scripts/setup.sh)");
  std::string password = obscured.output;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();

  std::unique_ptr<RclonePeer> peer(new RclonePeer());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  peer->config_ = dir / "rclone.conf";
  {
    // The inner scope closes the stream before anything reads the config.
    std::ofstream out(peer->config_);
    // nginx's certificate names the storage hosts, not 127.0.0.1: rclone is told not to check
    // it (the TLS is the same either way).
    out << fmt::format(
        "[dav]\ntype = webdav\nurl = https://127.0.0.1:{}/peer\nvendor = other\n\n"
        "[sealed]\ntype = crypt\nremote = dav:\npassword = {}\n"
        "filename_encryption = off\ndirectory_name_encryption = false\n",
        nginx.port(), password);
    if (!out) return fail("cannot write " + peer->config_.string());
  }
  // The WebDAV URL's /peer path maps to this folder under nginx's root. perms::all lets nginx's
  // workers, which run as nobody under root, write there; errors are ignored through ec.
  std::filesystem::create_directories(nginx.root() / "peer", ec);
  std::filesystem::permissions(nginx.root() / "peer", std::filesystem::perms::all, ec);

  const std::filesystem::path log = dir / "webdav_meta.log";
  peer->meta_pid_ =
      start_process({"python3", std::string(ORVANTA_BENCH_RIG_DIR) + "/webdav_meta.py",
                     nginx.root().string(), nginx.webdav_meta_socket().string()},
                    log.string());
  // Only a failed spawn shows here. A script that starts and then dies is caught by the timeout
  // below.
  if (peer->meta_pid_ <= 0) return fail("cannot start webdav_meta.py");
  // The log is reread from its start every 20 ms for up to 20 s, and setup succeeds once its first
  // line is exactly "ready". On timeout, peer is destroyed, and because meta_pid_ is already set,
  // its destructor stops the script.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream in(log);
    std::string line;
    if (std::getline(in, line) && line == "ready") break;
    if (std::chrono::steady_clock::now() > until) return fail("webdav_meta.py did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peer;
}

RclonePeer::~RclonePeer() {
  if (meta_pid_ > 0) {
    kill(meta_pid_, SIGTERM);
    int status = 0;
    waitpid(meta_pid_, &status, 0);
  }
}

Result<ProcessCost> RclonePeer::run(std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "rclone", "--config", config_.string(), "--no-check-certificate", "--stats", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished done = run_process(argv);
  if (done.exit_status != 0) {
    return fail(
        fmt::format("rclone {} exited with {}", args.empty() ? "" : args[0], done.exit_status));
  }
  return done.cost;
}

Result<ProcessCost> RclonePeer::upload(const std::filesystem::path& file, std::string_view name) {
  return run({"copyto", file.string(), "sealed:" + std::string(name), "--no-check-dest"});
}

Result<ProcessCost> RclonePeer::download(std::string_view name, const std::filesystem::path& file,
                                         int streams) {
  Result<ProcessCost> cost =
      run({"copyto", "sealed:" + std::string(name), file.string(), "--multi-thread-cutoff", "64M",
           "--multi-thread-streams", std::to_string(streams)});
  if (!cost) return cost;
  // The fsync runs in this process after rclone has exited, so SelfCost measures it here. Only its
  // wall and CPU time are added; the peak memory stays rclone's.
  const SelfCost syncing;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) return fail("cannot sync " + file.string());
  const ProcessCost sync = syncing.stop();
  cost->wall_seconds += sync.wall_seconds;
  cost->cpu_seconds += sync.cpu_seconds;
  return cost;
}

std::string RclonePeer::version() const {
  const Finished v = run_process({"rclone", "version"});
  std::istringstream lines(v.output);
  std::string first;
  // Only the first line of rclone version is kept.
  std::getline(lines, first);
  return first;
}

}  // namespace orvanta::bench
