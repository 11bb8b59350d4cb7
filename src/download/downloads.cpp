/*
 * Keeps the process's table of download jobs and each job's status record. Downloads::start sweeps
 * old ended jobs, creates a job, lets the caller's spawn hand back an abort handle, and only then
 * inserts the job under its new id. read_status reports a snapshot and drops a job once it is no
 * longer running, while take removes a job outright so that a cancel can abort it and wait on
 * wait_task_ended. The table mutex is always taken before a job's status mutex, never the reverse.
 * stop_ended_sign_ins collects jobs under the table lock and calls their abort handles only after
 * releasing it.
 */
#include "download/downloads.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/ids.h"
#include "base/log.h"

namespace orvanta {

// Optional fields are written only when set, while state, stage, got, total, disk_unencrypted and
// verified are always present; nlohmann::json's default object keeps its keys sorted, which gives
// the route its key order.
nlohmann::json download_status_json(const DownloadStatus& s) {
  nlohmann::json out = nlohmann::json::object();
  out["state"] = s.state;
  out["stage"] = s.stage;
  out["got"] = s.got;
  out["total"] = s.total;
  if (s.mode) out["mode"] = *s.mode;
  if (s.file_name) out["file_name"] = *s.file_name;
  if (s.sha256) out["sha256"] = *s.sha256;
  if (s.error) out["error"] = *s.error;
  if (s.http_status) out["http_status"] = *s.http_status;
  out["disk_unencrypted"] = s.disk_unencrypted;
  if (s.client_error) out["client_error"] = *s.client_error;
  if (s.files_included) out["files_included"] = *s.files_included;
  if (s.open_id) out["open_id"] = *s.open_id;
  out["verified"] = s.verified;
  return out;
}

DownloadJob::DownloadJob(std::uint64_t created) : created(created) {
  auto [sender, receiver] = make_result_slot<bool>();
  ended_sender_ = std::move(sender);
  ended_receiver_ = std::move(receiver);
}

void DownloadJob::task_ended() {
  std::lock_guard lock(task_mutex_);
  ended_sender_.send(true);
}

boost::asio::awaitable<void> DownloadJob::wait_task_ended() {
  // Nothing (the sender dropped) counts as ended too.
  (void)co_await ended_receiver_.receive();
}

DownloadStatus DownloadJob::snapshot() const {
  DownloadStatus copy;
  {
    std::lock_guard lock(status_mutex_);
    copy = status_;
  }
  // The counter is loaded after the status lock is released, so got can be ahead of the copied
  // stage or total by whatever arrived in between.
  copy.got = got.load();
  return copy;
}

void DownloadJob::update(const std::function<void(DownloadStatus&)>& change) {
  std::lock_guard lock(status_mutex_);
  change(status_);
}

std::string DownloadJob::state() const {
  std::lock_guard lock(status_mutex_);
  return status_.state;
}

void DownloadJob::set_task(AbortTask abort) {
  std::lock_guard lock(task_mutex_);
  task_ = std::move(abort);
}

std::optional<AbortTask> DownloadJob::take_task() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(task_, std::nullopt);
}

std::optional<std::string> user_database_home() {
  // sysconf returns -1 when the limit is indeterminate; a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A nonzero return is an error and a zero return with found still null means no entry for this
  // uid; an empty pw_dir counts as no home as well.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::string Downloads::start(
    std::uint64_t now,
    const std::function<AbortTask(const std::string&, std::shared_ptr<DownloadJob>)>& spawn) {
  {
    std::lock_guard lock(mutex_);
    // A job that is not running is swept once its age reaches kSweepSeconds: created 100 is kept
    // at now 699 (age 599) and dropped at now 700. The now >= created test keeps the unsigned
    // subtraction from wrapping to a huge age when now is behind created.
    std::erase_if(jobs_, [now](const auto& entry) {
      const auto& job = entry.second;
      return job->state() != "running" && now >= job->created &&
             now - job->created >= kSweepSeconds;
    });
  }
  // spawn runs with the table unlocked; the id can only be looked up after the insertion below.
  std::string id = new_id();
  auto job = std::make_shared<DownloadJob>(now);
  // The handle is in place before the job can be found, so a cancel always finds it.
  job->set_task(spawn(id, job));
  std::lock_guard lock(mutex_);
  jobs_[id] = std::move(job);
  return id;
}

std::optional<DownloadStatus> Downloads::read_status(const std::string& id) {
  // The snapshot and the removal share one hold of the table, so two reads at once cannot both
  // see the end. The order (table, then status) is the sweep's.
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  DownloadStatus status = it->second->snapshot();
  // Any state other than running removes the job here, so an ended status is reported once and a
  // later read of the same id returns nothing.
  if (status.state != "running") jobs_.erase(it);
  return status;
}

std::shared_ptr<DownloadJob> Downloads::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  // The pointer is moved out before the erase, so the caller holds the last reference the table
  // had.
  auto job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

std::size_t Downloads::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t Downloads::stop_ended_sign_ins(const Account& account) {
  std::vector<std::pair<std::string, std::shared_ptr<DownloadJob>>> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_) {
      // A false current(ticket) means the job's sign-in has ended. Jobs are only gathered here;
      // their aborts run after the table lock is released, so no abort handle runs while the table
      // is held.
      if (job->state() == "running" && !account.current(job->ticket)) ended.emplace_back(id, job);
    }
  }
  for (const auto& [id, job] : ended) {
    // The flag is set before the abort, so it is already visible when the stopped job ends through
    // end_cancelled.
    job->signed_out.store(true);
    // take_task empties the slot, so each abort handle is called at most once even when a cancel
    // takes the same job at the same time.
    if (auto abort = job->take_task()) (*abort)();
  }
  return ended.size();
}

void end_cancelled(DownloadJob& job, std::string_view id) {
  // Read once, so the status error and the log line agree.
  const bool signed_out = job.signed_out.load();
  job.update([&](DownloadStatus& s) {
    s.state = "cancelled";
    if (signed_out) s.error = std::string(kSignedOut);
  });
  if (signed_out) log::info(log::Target::download, "download {}: cancelled: signed out", id);
}

std::size_t Downloads::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, job] : jobs_) {
    if (job->state() == "running") ++count;
  }
  return count;
}

}  // namespace orvanta
