// The plain streamed uploads: one storage PUT per job, fed chunk by chunk by the page (or by
// the host from a dropped file) through a two-chunk channel, with the SHA-256 of exactly the
// bytes sent. Each chunk travels in one of the job's few chunk buffers (copied from the page's
// request, or read from disk straight into it), which curl sends from and which comes back,
// wiped, once curl has the bytes; so a job holds at most kChunkBuffers chunks however fast the
// page or the disk is. `Uploads` is the managed state (made in run(), shared by reference): the job
// table and the disk readers' failures, each behind its own mutex, held only for look-ups,
// inserts, removals and the sweep, never across a wait.
//
// A job's state is guarded by its `job_lock`, an asynchronous first-come-first-served lock
// held by one chunk at a time, also while the chunk waits for room in the channel. What stops
// the storage PUT (the abort handle) lives outside that lock, so a cancel or a finish can stop
// a PUT that a blocked chunk is waiting on instead of waiting behind it.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/account.h"
#include "base/buffer_pool.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/result_slot.h"
#include "base/semaphore.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "crypto/fragment_cipher.h"
#include "drops/drops.h"
#include "http/body_span.h"
#include "http/client.h"

namespace orvanta {

// What became of the storage PUT: its answer (status and whole body) or the client's error.
using PutOutcome = Result<http::Response>;

// Chunks on their way to the PUT's body: views of chunk buffers, each kept by its span.
using ChunkChannel = Channel<http::BodySpan>;

// Closes the channel for good: the chunks still queued are dropped, so their buffers come back.
void close_and_drop(ChunkChannel& chunks);

// Stops one storage PUT: closes its chunk channel and cancels its task. Thread-safe; once.
class PutAbort : public std::enable_shared_from_this<PutAbort> {
 public:
  PutAbort(std::shared_ptr<ChunkChannel> chunks, asio::any_io_executor strand)
      : chunks_(std::move(chunks)), strand_(std::move(strand)) {}
  void abort();
  bool aborted() const { return aborted_.load(); }
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  const std::shared_ptr<ChunkChannel> chunks_;
  const asio::any_io_executor strand_;  // where the task runs and the signal is emitted
  asio::cancellation_signal signal_;
  std::atomic<bool> aborted_{false};
};

// One of a job's chunk buffers, taken for one chunk: the buffer goes back (wiped) and then its
// slot, when the last holder (the channel, the transport) lets go; on any thread.
struct ChunkBuffer {
  Permits slot;
  BufferPool::Lease bytes;  // after the slot: back in the pool before the slot is free
};

struct UploadJob {
  // Chunk buffers a job holds at most: one curl is sending, one queued behind it, one being
  // filled.
  static constexpr std::size_t kChunkBuffers = 3;

  UploadJob(std::string id, std::uint64_t size, std::uint64_t chunk_size = 8'388'608)
      : id(std::move(id)),
        size(size),
        chunk_buffers({.keep_bytes = kChunkBuffers * chunk_size,
                       .idle_keep_bytes = kChunkBuffers * chunk_size,
                       .wipe = true}) {}

  const std::string id;
  const std::uint64_t size;                 // the storage request's content-length
  Account::Ticket ticket;                   // the sign-in that started it: set before it is shared
  std::atomic<std::uint64_t> sent_copy{0};  // `sent`, readable without the lock
  // Set when the page's next chunk came too late and the PUT was ended for it.
  std::atomic<bool> page_too_slow{false};
  std::shared_ptr<PutAbort> abort;  // set at creation; used without the lock

  // The buffers chunks travel in, kept for the job's life and reused; a chunk waits for a slot
  // before it takes one. Used without the lock.
  Semaphore chunk_slots{kChunkBuffers};
  BufferPool chunk_buffers;

  Semaphore job_lock{1};
  // Guarded by job_lock:
  std::uint64_t sent = 0;
  crypto::Sha256 sha;
  std::shared_ptr<ChunkChannel> chunks;           // the sending side; none once closed
  std::optional<ResultReceiver<PutOutcome>> put;  // the PUT task's outcome; none once taken
  std::uint64_t last_activity = 0;                // monotonic seconds
};

class Uploads {
 public:
  struct Options {
    std::uint64_t chunk_size = 8'388'608;
    std::uint64_t idle_seconds = 600;  // a job idle longer is swept by the next start
    // How long the storage PUT waits for the page's next chunk before it is ended: below the
    // storage's own idle limit on a request body (20 s), which would answer RequestTimeout.
    std::uint64_t page_wait_ms = 15'000;
    http::LowSpeedLimit low_speed = http::kStorageLowSpeed;
  };

  Uploads() = default;
  explicit Uploads(Options options) : options_(options) {}

  const Options& options() const { return options_; }

  std::shared_ptr<UploadJob> find(std::string_view id) const;
  void insert(std::shared_ptr<UploadJob> job);
  // Takes the job out of the table; nothing when it is not there.
  std::shared_ptr<UploadJob> take(std::string_view id);
  // Jobs started and not yet finished, cancelled or swept.
  std::size_t job_count() const;

  // Removes every job that is not in use and has been idle for longer than idle_seconds,
  // stopping its PUT, and failures nobody read in that time.
  void sweep(std::uint64_t now);
  // Removes every job whose sign-in has ended, in use or not, stopping its PUT (a chunk waiting
  // on it then ends with it); returns how many.
  std::size_t stop_signed_out(const Account& account);

  // The disk reader's failure for a job, replacing an earlier one; read once.
  void record_failure(std::string_view id, std::string text, std::uint64_t now);
  std::optional<std::string> take_failure(std::string_view id);

 private:
  const Options options_;
  mutable std::mutex jobs_mutex_;
  std::map<std::string, std::shared_ptr<UploadJob>, std::less<>> jobs_;
  struct Failure {
    std::string text;
    std::uint64_t at = 0;
  };
  std::mutex failures_mutex_;
  std::map<std::string, Failure, std::less<>> failures_;
};

// What the upload routes and tasks read of the application; copies share everything, and
// everything outlives the jobs.
struct UploadContext {
  std::shared_ptr<Uploads> uploads;
  std::shared_ptr<Drops> drops;  // none: nothing was dropped
  Runtime* runtime;
  const Clock* clock;
  std::shared_ptr<http::HttpClient> storage_client;  // none: every PUT fails at once
  // The sign-ins jobs and drops are tied to: the page of another one finds neither; none: they
  // aren't (rigs, tests).
  std::shared_ptr<Account> account = nullptr;
  Timer* timer = nullptr;  // the wait for the page's next chunk; none: no limit
};

// The error of a chunk that came after the PUT was ended for want of it; the page starts the
// upload again (the reply says "retry").
inline constexpr std::string_view kPageTooSlow =
    "the upload paused too long between chunks, and storage ends a request that stays idle: "
    "start it again";

}  // namespace orvanta
