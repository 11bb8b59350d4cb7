/*
 * Spawns child processes with posix_spawnp and measures what they cost, and what this process
 * itself costs. run_process pipes the child's stdout back, samples its VmHWM from /proc while
 * reading, and takes its CPU time from wait4. start_process leaves the child running with output
 * to a log file, and the caller must reap it. SelfCost records wall and CPU time when it is built
 * and subtracts them at stop(). reset_peak_rss and case_peak_rss_mib let each benchmark case read
 * its own peak memory.
 */
#include "rig/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace orvanta::bench {
namespace {

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The pointers borrow argv's strings, so argv must outlive the returned vector and the spawn. The
// trailing nullptr ends the list, as exec expects.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// RUSAGE_SELF sums every thread of this process over its whole life, so only the difference of two
// readings, as SelfCost takes, measures a stretch of work.
double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// VmHWM of a running process, 0 when it cannot be read.
double peak_rss_mib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line reads like "VmHWM:   10240 kB". strtod skips the spaces after the six-character label
    // and stops at " kB", so 10240 kB gives 10.0 MiB.
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

}  // namespace

Finished run_process(const std::vector<std::string>& argv) {
  Finished done;
  int out[2];
  // O_CLOEXEC keeps both ends out of the child, while the dup2 onto stdout makes a copy without
  // that flag. The parent closes its write end after the spawn, so read sees end of file once the
  // child closes stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return done;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  std::vector<char*> args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return done;
  }
  // The child's peak memory is sampled from /proc while it runs: wait4's ru_maxrss would count
  // this process's memory too, which the child shared until it called exec.
  char buffer[4096];
  double peak = 0;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The 20 ms timeout sets the sampling rate: each pass reads VmHWM whether or not output
    // arrived.
    const int ready = poll(&p, 1, 20);
    peak = std::max(peak, peak_rss_mib_of(pid));
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      done.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  done.cost.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.cost.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  done.cost.peak_rss_mib = peak;
  // A child killed by a signal reports -1, the same as one that never started.
  done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

pid_t start_process(const std::vector<std::string>& argv, const std::string& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened for append with mode 0600 as the child's stdout, and stderr is a copy of it,
  // so both streams interleave in one file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  std::vector<char*> args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

SelfCost::SelfCost() : wall_(std::chrono::steady_clock::now()), cpu_(self_cpu()) {}

// stop() is const, so it can be called more than once; each call measures from construction.
ProcessCost SelfCost::stop() const {
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
          self_cpu() - cpu_, peak_rss_mib()};
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

bool reset_peak_rss() {
  std::ofstream refs("/proc/self/clear_refs");
  // Writing 5 to clear_refs resets the kernel's VmHWM to the current RSS. The stream state after
  // flush shows whether the kernel took the write.
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

double case_peak_rss_mib() {
  // Reads VmHWM, the figure that reset_peak_rss resets.
  return peak_rss_mib_of(getpid());
}

}  // namespace orvanta::bench
