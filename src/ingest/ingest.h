// Encrypted uploads with server-issued plans: the job table, the fragment budget and the
// finalize queue (`Ingest`, made once at setup and shared by reference), and one `IngestJob`
// per file, shared by the table, the routes and the job's fragment tasks.
//
// A job's upload state (`sent`, the running digest, the plaintext not yet cut, the next
// fragment, the task handles) is guarded by its `job_lock`, a first-come-first-served async
// lock, the only lock held across a wait (the budget wait while cutting). Everything fragment
// tasks touch is an atomic or sits behind a short mutex held for a copy or an update. What
// stops the tasks lives outside `job_lock`, so a cancel can stop them whoever holds it.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/account.h"
#include "base/buffer_pool.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result_slot.h"
#include "base/runtime.h"
#include "base/semaphore.h"
#include "base/timer.h"
#include "base/wiped.h"
#include "crypto/fragment_cipher.h"
#include "drops/drops.h"
#include "http/client.h"
#include "proxy/upstream.h"

namespace orvanta {

using Nonce = std::array<unsigned char, crypto::kNonceBytes>;

struct IngestFragment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t sequence = 0;
  WipedBytes key;  // 32 bytes

  std::string url() const;
  void set_url(std::string url);

 private:
  mutable std::mutex mutex_;  // a renewal replaces the URL while tasks read it
  std::string url_;
};

// Stops one fragment task from any thread: the cancel is emitted on the task's strand.
class TaskStop : public std::enable_shared_from_this<TaskStop> {
 public:
  explicit TaskStop(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  void stop();
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  const asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> stopped_{false};
};

// Plaintext of a page chunk: a view into the request body that `owner` keeps (moved from the
// request, never copied), so a chunk, or each file of a batch of small files, is copied once:
// into its fragment's buffer. The body is wiped when its last view goes.
struct ChunkBytes {
  std::shared_ptr<const WipedString> owner;
  std::string_view bytes;

  // The whole of body.
  static ChunkBytes whole(WipedString body);
};

// Plaintext received and not yet cut: whole chunks, and how far the first one is used up.
// Each chunk is let go as soon as its last byte is cut.
struct PendingBytes {
  std::deque<ChunkBytes> chunks;
  std::size_t head = 0;    // bytes of chunks.front() already cut
  std::uint64_t size = 0;  // bytes not yet cut

  void append(ChunkBytes chunk);
  // Copies exactly the next out.size() bytes (at most size) into out.
  void take_into(std::span<char> out);
  void clear() noexcept;
};

struct IngestJob {
  IngestJob(std::string id, std::string file_id, std::uint64_t size, std::uint32_t aad_version)
      : id(std::move(id)), file_id(std::move(file_id)), size(size), aad_version(aad_version) {}

  const std::string id;
  const std::string file_id;
  const std::uint64_t size;
  const std::uint32_t aad_version;
  std::vector<std::unique_ptr<IngestFragment>> fragments;  // in sequence order; fixed once made
  std::uint64_t buffer_bytes = 0;  // each fragment's buffer: the largest and the tag; set with them
  std::uint32_t fragment_count() const { return static_cast<std::uint32_t>(fragments.size()); }

  std::atomic<std::uint64_t> uploaded{0};   // sealed bytes handed to storage, failed tries out
  std::atomic<std::uint64_t> stored{0};     // plaintext bytes of fragments storage accepted
  std::atomic<std::uint64_t> sent_copy{0};  // `sent`, readable without the lock
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint32_t> running{0};  // fragment tasks not yet ended
  // The sign-in that started it and its session, which every later request of the job carries:
  // set once, before the job is shared.
  JobSession session;

  void touch(std::uint64_t now_ms);
  std::uint64_t last_activity_ms() const;
  // Keeps the first failure only.
  void set_error(std::string text);
  std::optional<std::string> error() const;
  void set_nonce(std::size_t index, const Nonce& nonce);
  std::vector<std::optional<Nonce>> nonces() const;
  // Stops every fragment task started so far, and every later one at its start.
  void stop_tasks();
  // Whichever comes first of a cancel and a finish's finalisation wins, so a cancel never
  // abandons a file the service is being asked to secure. begin_finalizing is false once the
  // job is cancelled; mark_cancelled sets `cancelled` and is false (setting nothing) once the
  // job is finalising.
  bool begin_finalizing();
  bool mark_cancelled();
  bool finalizing() const;
  void add_stop(std::shared_ptr<TaskStop> stop);

  Semaphore renew_lock{1};
  std::optional<std::uint64_t> renewed_at_ms;  // guarded by renew_lock

  Semaphore job_lock{1};
  // Guarded by job_lock:
  std::uint64_t sent = 0;
  crypto::Sha256 sha;
  PendingBytes pending;
  std::size_t next_fragment = 0;
  std::vector<ResultReceiver<bool>> tasks;  // each ends when its fragment task ends
  std::atomic<bool> finishing{false};       // a finish has taken the tasks (read by tests unlocked)

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_activity_ms_ = 0;
  std::optional<std::string> error_;
  std::vector<std::optional<Nonce>> nonces_;
  std::vector<std::shared_ptr<TaskStop>> stops_;
  bool stopped_ = false;
  bool finalizing_ = false;
};

// One file's finalisation: the result the finish route acts on, and whether the request may
// have reached the service (an attempt without an answer, or an answer that could not be
// matched), in which case the plan must not be abandoned.
struct FinalizeOutcome {
  nlohmann::json result;
  bool maybe_landed = false;
};

struct FinalizeRequest {
  nlohmann::json body;  // file_id, name, nonces, parent, path, sha256
  JobSession session;   // the job's: a batch holds the files of one session only
  ResultSender<FinalizeOutcome> reply;
};

struct IngestOptions {
  std::uint64_t stale_seconds = 1800;         // an idle job is swept by a later start
  std::uint64_t chunk_size = 8'388'608;       // the disk reader's reads
  std::uint64_t max_fragment = 256ull << 20;  // a plan with a larger fragment falls back
  http::LowSpeedLimit storage_low_speed = http::kStorageLowSpeed;
  http::LowSpeedLimit api_low_speed = http::kApiLowSpeed;
};

// The most files a plan request or a batch of small files may name.
inline constexpr std::size_t kMaxIngestFiles = 100;

class Ingest {
 public:
  static constexpr std::size_t kFragmentBudget = 256;
  // Fragment buffers that are back stay, all of them, for the next fragment, page chunk or
  // file (a fresh buffer costs several times as much at its first touch as a reused one); they
  // go back to the system once no fragment has taken or returned one for kIdleBuffers.
  static constexpr std::chrono::seconds kIdleBuffers{30};
  static constexpr std::size_t kFinalizeQueue = 512;
  static constexpr std::size_t kFinalizeInFlight = 12;

  Ingest() = default;
  explicit Ingest(IngestOptions options) : options_(options) {}

  const IngestOptions& options() const { return options_; }
  Semaphore& fragment_budget() { return budget_; }
  Semaphore& finalize_permits() { return finalize_permits_; }
  // The fragments' buffers, shared by every job: a fragment's plaintext with room for the tag,
  // sealed in place and sent from there. Taken only with the fragment's share of the budget
  // held, so they stay within it; wiped as each comes back.
  BufferPool& fragment_buffers() { return buffers_; }

  std::shared_ptr<IngestJob> find(std::string_view id) const;
  std::vector<std::shared_ptr<IngestJob>> jobs() const;
  void insert(std::shared_ptr<IngestJob> job);
  std::shared_ptr<IngestJob> take(std::string_view id);
  // Ids of jobs idle for longer than stale_seconds with no fragment task running.
  std::vector<std::string> stale_ids(std::uint64_t now_ms) const;
  std::size_t job_count() const;

  // The finalize queue, made with its batcher by start() on first use.
  std::shared_ptr<Channel<FinalizeRequest>> finalizer(
      const std::function<void(std::shared_ptr<Channel<FinalizeRequest>>)>& start);

 private:
  const IngestOptions options_;
  Semaphore budget_{kFragmentBudget};
  Semaphore finalize_permits_{kFinalizeInFlight};
  BufferPool buffers_{BufferPool::Options{.keep_bytes = kFragmentBudget << 20,
                                          .idle_keep_bytes = kFragmentBudget << 20,
                                          .wipe = true,
                                          .huge_pages = true}};
  mutable std::mutex jobs_mutex_;
  std::map<std::string, std::shared_ptr<IngestJob>, std::less<>> jobs_;
  std::mutex finalizer_mutex_;
  std::shared_ptr<Channel<FinalizeRequest>> finalizer_;
};

// What the ingest routes and tasks read of the application. Copies share everything; tasks
// keep their own copy, and everything it points to outlives them.
struct IngestContext {
  std::shared_ptr<Ingest> ingest;
  std::shared_ptr<Drops> drops;  // none: nothing was dropped
  Runtime* runtime = nullptr;
  const Clock* clock = nullptr;
  Timer* timer = nullptr;
  Upstream upstream;
  std::function<bool(std::string_view)> url_check;  // presigned storage URLs only
  // The sign-ins jobs are tied to; none: they aren't (rigs, tests).
  std::shared_ptr<Account> account;
};

}  // namespace orvanta
