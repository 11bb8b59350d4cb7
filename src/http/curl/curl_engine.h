// The thread that drives one libcurl multi handle.
//
// Why a thread of its own rather than curl's socket callbacks on the io_context: libcurl's
// handles are not thread-safe, and the io_context is run by several threads, so socket-action
// callbacks would have to be funnelled through a strand and asio would have to share file
// descriptors that curl opens and closes behind its back. TLS handshakes, decompression-free
// copying and curl's own bookkeeping would also run on threads meant for the engine's tasks.
// A dedicated thread that sleeps in curl_multi_poll is what the curl tool itself does, keeps
// every curl call on one thread, and moves bytes as fast as curl can.
//
// Other threads talk to it only through post(): a queue of commands that the thread runs
// between two curl_multi_perform calls (curl_multi_wakeup ends the poll early). Transfers hand
// their results back to coroutines through thread-safe Asio channels (see transfer.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/curl/curl_handles.h"
#include "base/result.h"

namespace orvanta::http::curl {

class Transfer;

class Engine {
 public:
  // Makes the multi handle and starts the thread.
  static Result<std::unique_ptr<Engine>> start();
  // Stops the thread; transfers still running end with "HTTP client shut down".
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs command on the engine thread, after the commands posted before it. Any thread.
  void post(std::function<void()> command);

  // Engine thread only: starts the transfer, or ends it at once when the multi refuses it.
  void add(const std::shared_ptr<Transfer>& transfer);
  // Engine thread only: takes a running transfer out of the multi and ends it with error.
  void remove(Transfer& transfer, std::string error);

 private:
  explicit Engine(MultiHandle multi);
  void run();
  void finish_done_transfers();

  MultiHandle multi_;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;  // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  // Engine thread only: the running transfers, by easy handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::thread thread_;
};

}  // namespace orvanta::http::curl
