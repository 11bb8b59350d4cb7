/*
 * Implements the ingest job table and the upload state it guards. A fragment's URL is swapped
 * under its own mutex, and `TaskStop` posts a cancel once onto a task's strand. Received plaintext
 * is queued as `ChunkBytes` in `PendingBytes`, which `take_into` drains in order. `IngestJob`
 * keeps activity time, first error, nonces and stop handles behind one mutex, and settles the race
 * between cancel and finalisation there. `Ingest` guards its id-to-job map with `jobs_mutex_` and
 * makes the finalize channel once, on first request.
 */
#include "ingest/ingest.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace orvanta {

std::string IngestFragment::url() const {
  // Returns a copy, so the caller keeps its own string while a renewal replaces the URL.
  std::lock_guard lock(mutex_);
  return url_;
}

void IngestFragment::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void TaskStop::stop() {
  // `exchange` makes the stop one-shot: later calls return without posting. The posted handler
  // holds `keep`, so the object outlives the wait until it runs on the strand.
  if (stopped_.exchange(true)) return;
  asio::post(strand_, [this, keep = shared_from_this()] {
    signal_.emit(asio::cancellation_type::terminal);
  });
}

ChunkBytes ChunkBytes::whole(WipedString body) {
  auto owner = std::make_shared<const WipedString>(std::move(body));
  // The view is taken after the move into the shared owner, so it points into the heap string that
  // `owner` keeps alive for every copy of the chunk.
  const std::string_view bytes = owner->view();
  return {std::move(owner), bytes};
}

void PendingBytes::append(ChunkBytes chunk) {
  // Empty chunks are not queued.
  if (chunk.bytes.empty()) return;
  size += chunk.bytes.size();
  chunks.push_back(std::move(chunk));
}

// Requires out.size() <= size, since `chunks.front()` is read without checking. Chunks of 5 and 3
// bytes with head 0 and out of 6 copy 5, pop the first, then copy 1, leaving head 1 and size 2.
void PendingBytes::take_into(std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::string_view front = chunks.front().bytes;
    const std::size_t here = std::min(out.size() - filled, front.size() - head);
    std::memcpy(out.data() + filled, front.data() + head, here);
    filled += here;
    head += here;
    if (head == front.size()) {
      chunks.pop_front();
      head = 0;
    }
  }
  size -= out.size();
}

void PendingBytes::clear() noexcept {
  chunks.clear();
  head = 0;
  size = 0;
}

void IngestJob::touch(std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  // `max` keeps a late, older timestamp from moving activity back.
  last_activity_ms_ = std::max(last_activity_ms_, now_ms);
}

std::uint64_t IngestJob::last_activity_ms() const {
  std::lock_guard lock(mutex_);
  return last_activity_ms_;
}

void IngestJob::set_error(std::string text) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(text);
}

std::optional<std::string> IngestJob::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void IngestJob::set_nonce(std::size_t index, const Nonce& nonce) {
  std::lock_guard lock(mutex_);
  // The nonce list grows on demand to the fragment count. An index past it is ignored.
  if (nonces_.size() < fragments.size()) nonces_.resize(fragments.size());
  if (index < nonces_.size()) nonces_[index] = nonce;
}

std::vector<std::optional<Nonce>> IngestJob::nonces() const {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<Nonce>> out = nonces_;
  // Padded to one slot per fragment, empty where no nonce has been set.
  out.resize(fragments.size());
  return out;
}

void IngestJob::stop_tasks() {
  std::vector<std::shared_ptr<TaskStop>> stops;
  {
    std::lock_guard lock(mutex_);
    // `stopped_` is set under the lock before the stops run, so `add_stop` after this point stops
    // its task at once. The stops run outside the mutex.
    stopped_ = true;
    stops.swap(stops_);
  }
  for (auto& s : stops) s->stop();
}

bool IngestJob::begin_finalizing() {
  std::lock_guard lock(mutex_);
  // Both `begin_finalizing` and `mark_cancelled` decide under `mutex_`, so exactly one of them
  // succeeds when they race.
  if (cancelled.load()) return false;
  finalizing_ = true;
  return true;
}

bool IngestJob::mark_cancelled() {
  std::lock_guard lock(mutex_);
  if (finalizing_) return false;
  cancelled.store(true);
  return true;
}

bool IngestJob::finalizing() const {
  std::lock_guard lock(mutex_);
  return finalizing_;
}

void IngestJob::add_stop(std::shared_ptr<TaskStop> stop) {
  {
    std::lock_guard lock(mutex_);
    // Before `stop_tasks` the handle is kept for later. After it, the late task is stopped as it
    // registers.
    if (!stopped_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop->stop();
}

std::shared_ptr<IngestJob> Ingest::find(std::string_view id) const {
  std::lock_guard lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<IngestJob>> Ingest::jobs() const {
  std::lock_guard lock(jobs_mutex_);
  std::vector<std::shared_ptr<IngestJob>> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

void Ingest::insert(std::shared_ptr<IngestJob> job) {
  std::lock_guard lock(jobs_mutex_);
  std::string id = job->id;
  // A job with the same id replaces the one in the table. The id is copied before `job` is moved.
  jobs_.insert_or_assign(std::move(id), std::move(job));
}

std::shared_ptr<IngestJob> Ingest::take(std::string_view id) {
  std::lock_guard lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  // Removed under the lock, so among callers with one id only one receives the job.
  std::shared_ptr<IngestJob> job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

std::vector<std::string> Ingest::stale_ids(std::uint64_t now_ms) const {
  std::vector<std::string> out;
  // Seconds become milliseconds: 1800 gives 1,800,000.
  const std::uint64_t limit = options_.stale_seconds * 1000;
  std::lock_guard lock(jobs_mutex_);
  for (const auto& [id, job] : jobs_) {
    // A job whose fragments are still on their way is busy, however slow the link.
    if (job->running.load() != 0 || job->finalizing()) continue;
    const std::uint64_t last = job->last_activity_ms();
    // `now_ms > last` keeps the unsigned difference from wrapping.
    if (now_ms > last && now_ms - last > limit) out.push_back(id);
  }
  return out;
}

std::size_t Ingest::job_count() const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.size();
}

std::shared_ptr<Channel<FinalizeRequest>> Ingest::finalizer(
    const std::function<void(std::shared_ptr<Channel<FinalizeRequest>>)>& start) {
  std::lock_guard lock(finalizer_mutex_);
  // The first caller makes a channel of capacity `kFinalizeQueue` and runs `start` once, under
  // `finalizer_mutex_`. Later callers get the same channel, and their `start` is not called.
  if (!finalizer_) {
    finalizer_ = std::make_shared<Channel<FinalizeRequest>>(kFinalizeQueue);
    start(finalizer_);
  }
  return finalizer_;
}

}  // namespace orvanta
