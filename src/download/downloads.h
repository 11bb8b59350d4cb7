// The download jobs: the table of running and ended jobs (Downloads, one per process, made at
// start-up), each job's status record, and the status that the route reports.
//
// Thread use: request tasks and download tasks on any thread. The job table has one mutex and
// each job's status another; only the sweep nests them (table, then status), so a task never
// takes the table's mutex. Bytes received are an atomic counter outside the status mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/account.h"
#include "base/env.h"
#include "base/result_slot.h"
#include "download/fragment_buffers.h"

namespace orvanta {

// What the status route reports, in field order.
struct DownloadStatus {
  std::string state = "running";         // "running", then "done", "error" or "cancelled"
  std::string stage = "plan";            // "plan", "fetch", "verify", "fallback", "server", "save"
  std::uint64_t got = 0;                 // read from the job's counter
  std::uint64_t total = 0;               // bytes expected in the current fetch; 0 while unknown
  std::optional<std::string> mode;       // "client" or "server", with "done"
  std::optional<std::string> file_name;  // with "done"
  std::optional<std::string> sha256;     // lower-case hex, with "done"
  std::optional<std::string> error;      // with "error"
  std::optional<std::uint16_t> http_status;
  bool disk_unencrypted = false;
  std::optional<std::string> client_error;
  std::optional<std::uint64_t> files_included;
  std::optional<std::string> open_id;
  // True only when the delivered file's SHA-256 was compared with a known digest and matched.
  bool verified = false;
};

// The status as the route writes it: absent fields left out, keys in sorted order.
nlohmann::json download_status_json(const DownloadStatus& status);

// Stops a running download task at its next suspension point. Called once, from any thread.
using AbortTask = std::function<void()>;

// One started download, shared by the table, the route and its task.
class DownloadJob {
 public:
  explicit DownloadJob(std::uint64_t created);

  // A copy of the status, with got read after the status mutex is released.
  DownloadStatus snapshot() const;
  // A short change of the status under its mutex.
  void update(const std::function<void(DownloadStatus&)>& change);
  std::string state() const;

  void set_task(AbortTask abort);
  std::optional<AbortTask> take_task();
  // The task has ended, however it ended (its completion, any thread; later calls do nothing).
  void task_ended();
  // Waits until task_ended; one waiter only (the cancel, which took the job out of the table).
  boost::asio::awaitable<void> wait_task_ended();

  std::atomic<std::uint64_t> got{0};
  const std::uint64_t created;  // whole seconds of the monotonic clock
  // The sign-in that started the job: set once, before the job is shared.
  Account::Ticket ticket;
  // Its sign-in ended: the job was stopped and ends "cancelled" with "signed out".
  std::atomic<bool> signed_out{false};

 private:
  mutable std::mutex status_mutex_;
  DownloadStatus status_;
  std::mutex task_mutex_;
  std::optional<AbortTask> task_;
  ResultSender<bool> ended_sender_;
  ResultReceiver<bool> ended_receiver_;
};

// Ends the job in "cancelled"; one whose sign-in ended says so in its status and the log.
void end_cancelled(DownloadJob& job, std::string_view id);

// Where the user's home is when HOME is unset: the user database's entry, if any.
using UserHomeLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> user_database_home();

class Downloads {
 public:
  // Ended jobs nobody reads leave the table once they are this old.
  static constexpr std::uint64_t kSweepSeconds = 600;

  Downloads(EnvLookup env, UserHomeLookup user_home)
      : env_(std::move(env)), user_home_(std::move(user_home)) {}

  const EnvLookup& environment() const { return env_; }
  // The fragment blocks every job of the process fetches into.
  const std::shared_ptr<BufferPool>& fragment_buffers() const { return fragment_buffers_; }
  const UserHomeLookup& user_home() const { return user_home_; }

  // Sweeps ended jobs at least kSweepSeconds old, makes a job with a fresh id, lets spawn start
  // its task (which may end at once), keeps the abort handle and inserts the job. Returns the id.
  std::string start(std::uint64_t now,
                    const std::function<AbortTask(const std::string& id,
                                                  std::shared_ptr<DownloadJob> job)>& spawn);
  // The status of a job; a job that has ended leaves the table as it is reported.
  std::optional<DownloadStatus> read_status(const std::string& id);
  // Removes the job (nothing when unknown).
  std::shared_ptr<DownloadJob> take(const std::string& id);
  std::size_t size() const;
  // Jobs still running (table, then each status: the sweep's order).
  std::size_t running() const;
  // Stops every running job whose sign-in has ended (their tasks remove their staging files
  // as they stop, and a delivery checks the sign-in again); the jobs stay to report
  // "cancelled". Returns how many were stopped.
  std::size_t stop_ended_sign_ins(const Account& account);

 private:
  EnvLookup env_;
  UserHomeLookup user_home_;
  std::shared_ptr<BufferPool> fragment_buffers_ = make_fragment_pool();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DownloadJob>, std::less<>> jobs_;
};

}  // namespace orvanta
