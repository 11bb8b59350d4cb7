/*
 * Keeps the job table and the disk readers' failures, each behind its own mutex that is held only
 * for the map operation, and stops PUTs through an abort handle that acts once. sweep and
 * stop_signed_out both remove jobs from the table and abort their PUTs. stop_signed_out collects
 * its jobs first and aborts them after releasing the lock. A failure is read once by take_failure
 * or dropped by the sweep.
 */
#include "upload/uploads.h"

#include <boost/asio/post.hpp>

#include "base/log.h"

namespace orvanta {

void close_and_drop(ChunkChannel& chunks) {
  chunks.close();
  while (chunks.try_receive()) {
  }
}

void PutAbort::abort() {
  // exchange returns the old value, so only the first caller, from any thread, goes on; later
  // calls return at once.
  if (aborted_.exchange(true)) return;
  // A chunk waiting for room or for a buffer wakes at once; the PUT's task is cancelled on its
  // own strand.
  close_and_drop(*chunks_);
  // keep holds the handle alive until the posted emit has run, even if the job lets go of it
  // first.
  asio::post(strand_, [this, keep = shared_from_this()] {
    signal_.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<UploadJob> Uploads::find(std::string_view id) const {
  std::lock_guard lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

void Uploads::insert(std::shared_ptr<UploadJob> job) {
  std::lock_guard lock(jobs_mutex_);
  // The id is copied first because the job is moved in the same call; an existing job with that id
  // is replaced.
  std::string id = job->id;
  jobs_.insert_or_assign(std::move(id), std::move(job));
}

std::size_t Uploads::job_count() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

std::shared_ptr<UploadJob> Uploads::take(std::string_view id) {
  std::lock_guard lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  std::shared_ptr<UploadJob> job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

void Uploads::sweep(std::uint64_t now) {
  {
    std::lock_guard lock(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      UploadJob& job = *it->second;
      std::optional<Permits> held = job.job_lock.try_acquire();  // jobs in use are skipped
      // With idle_seconds 600 and last_activity 1000: at now 1600 the difference is 600, which is
      // not above the limit, so the job stays; at 1601 it is swept.
      if (!held || now - job.last_activity <= options_.idle_seconds) {
        ++it;
        continue;
      }
      if (job.chunks) job.chunks->close();
      job.chunks.reset();
      job.abort->abort();
      job.put.reset();
      log::info(log::Target::upload, "upload {}: abandoned, cleaned up", job.id);
      // The permits are released before the erase, which may drop the last reference to the job
      // whose lock they belong to.
      held.reset();
      it = jobs_.erase(it);
    }
  }
  std::lock_guard lock(failures_mutex_);
  std::erase_if(failures_,
                [&](const auto& item) { return now - item.second.at > options_.idle_seconds; });
}

std::size_t Uploads::stop_signed_out(const Account& account) {
  std::vector<std::shared_ptr<UploadJob>> stopped;
  {
    std::lock_guard lock(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (account.current(it->second->ticket)) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->second));
      it = jobs_.erase(it);
    }
  }
  // Outside the table's lock: the abort closes the chunk channel, which wakes a waiting chunk.
  for (const std::shared_ptr<UploadJob>& job : stopped) {
    job->abort->abort();
    log::info(log::Target::upload, "upload {}: cancelled: signed out", job->id);
  }
  return stopped.size();
}

void Uploads::record_failure(std::string_view id, std::string text, std::uint64_t now) {
  log::warn(log::Target::upload, "upload {}: from disk: {}", id, text);
  std::lock_guard lock(failures_mutex_);
  failures_.insert_or_assign(std::string(id), Failure{std::move(text), now});
}

std::optional<std::string> Uploads::take_failure(std::string_view id) {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(id);
  if (it == failures_.end()) return std::nullopt;
  std::string text = std::move(it->second.text);
  failures_.erase(it);
  return text;
}

}  // namespace orvanta
