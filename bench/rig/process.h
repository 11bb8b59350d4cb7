// Child processes and what they cost: a program started with its own arguments (never through
// a shell), its output read, and its CPU time and peak memory from wait4(). Also the cost of
// this process itself over a stretch of work. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvanta::bench {

struct ProcessCost {
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user + system
  double peak_rss_mib = 0;
};

struct Finished {
  int exit_status = -1;  // -1: did not start or was killed
  std::string output;    // standard output
  ProcessCost cost;
};

// Runs argv[0] (looked up on PATH) to its end; its peak memory is sampled every 20 ms.
Finished run_process(const std::vector<std::string>& argv);

// Starts argv[0] in the background with stdout and stderr going to log_file; -1 on failure.
pid_t start_process(const std::vector<std::string>& argv, const std::string& log_file);

// This process's CPU time (all threads) and wall time from construction to stop().
class SelfCost {
 public:
  SelfCost();
  ProcessCost stop() const;  // peak RSS is the process's peak so far

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

double peak_rss_mib();  // this process's, so far
// Starts this process's peak memory afresh (Linux's clear_refs), so that each case of a
// benchmark shows its own; false when the kernel refuses. Read it with case_peak_rss_mib().
bool reset_peak_rss();
double case_peak_rss_mib();

}  // namespace orvanta::bench
