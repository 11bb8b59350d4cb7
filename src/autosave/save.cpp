// Saving a working copy: a private snapshot, the digest compare, the encrypted upload from
// disk with a version target, and the record brought in step in one write.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>
#include <vector>

#include "autosave/autosave.h"
#include "autosave/blocking.h"
#include "base/file_names.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "drops/file_identity.h"
#include "ingest/ingest_calls.h"
#include "ingest/ingest_route.h"

namespace orvanta {
namespace {

// Saves a working copy as a new service version. take_snapshot copies the copy to a private file
// and checks it did not change, and save_working_copy hashes that snapshot. A digest the service
// already accepted, or one equal to the base, only rewrites the record; otherwise upload_snapshot
// plans, streams and finishes an upload. bring_in_step then writes the record and resets the
// entry. Every failure goes through record_save_failure, except a local exception, the base-digest
// write, and the saves that check_in starts.
constexpr std::string_view kReplacedByLink = "the working copy was replaced by a link";

std::string errno_text(int error) {
  return std::strerror(error);
}

// Owns a descriptor and closes it on destruction; close() lets the snapshot see the error of
// closing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close (a late write failure on some file systems).
  int close() {
    const int r = ::close(fd_);
    // Set to -1 so the destructor does not close the same descriptor again.
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Copies src into dst (both open, dst empty): a clone where the file system shares blocks,
// else copy_file_range, else plain reads and writes. 0 or the system error.
int copy_contents(int src, int dst) {
  // A clone takes the whole file in one call when both files share a file system that supports it;
  // any failure falls through to copying.
  if (::ioctl(dst, FICLONE, src) == 0) return 0;
  bool ranged = true;
  for (;;) {
    // Null offsets use and advance each file's own position, up to 1 GiB per call; a return of 0
    // means end of file.
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Not offered here (or across these file systems): copy by hand from where it stopped.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      ranged = false;
      break;
    }
    return errno;
  }
  if (!ranged) {
    // dst's position is how much the ranged copy already wrote. src is put at that same offset;
    // for example, after 2 MiB copied before EXDEV, the reads resume at 2 MiB.
    const off_t at = ::lseek(dst, 0, SEEK_CUR);
    if (at < 0 || ::lseek(src, at, SEEK_SET) < 0) return errno;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      const ssize_t n = ::read(src, buffer.data(), buffer.size());
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // write may write less than asked, so it loops until all n bytes are out.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(dst, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
  }
  return 0;
}

// Accepts only lowercase hex, so callers run lower() first.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A-F are folded; any other letter stays and fails is_hex64.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct SaveFailure {
  // 0 for local failures, otherwise the service's status capped at 999; passed to
  // record_save_failure.
  int status = 0;
  std::string text;
};

// Shared by upload_snapshot and stall_watch. done is set when the upload's scope ends, and stalled
// is set by the watch before it cancels.
struct Progress {
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
};

// Cancels the job when neither `sent` nor `stored` moved for stall_ms; ends once done is set.
asio::awaitable<void> stall_watch(std::shared_ptr<AutoSave> autosave,
                                  std::shared_ptr<IngestJob> job,
                                  std::shared_ptr<Progress> progress) {
  Timer& timer = autosave->timer();
  const std::chrono::milliseconds poll(autosave->options().poll_ms);
  std::pair<std::uint64_t, std::uint64_t> last{job->sent_copy.load(), job->stored.load()};
  std::uint64_t moved_at = timer.clock().monotonic_ms();
  while (!progress->done.load()) {
    co_await timer.wait_for(poll);
    // Checked again after the wait so that an upload that finished meanwhile is never cancelled.
    if (progress->done.load()) co_return;
    const std::pair<std::uint64_t, std::uint64_t> now{job->sent_copy.load(), job->stored.load()};
    const std::uint64_t now_ms = timer.clock().monotonic_ms();
    if (now != last) {
      last = now;
      moved_at = now_ms;
    } else if (now_ms - moved_at >= autosave->options().stall_ms) {
      progress->stalled.store(true);
      cancel_ingest(autosave->ingest(), job->id);
      co_return;
    }
  }
}

asio::awaitable<void> remove_snapshot(AutoSave& autosave, std::filesystem::path snapshot) {
  // Errors are ignored: a snapshot that is already gone is fine.
  auto remove = [&snapshot] {
    std::error_code ec;
    std::filesystem::remove(snapshot, ec);
  };
  co_await autosave_blocking(autosave, remove);
}

void set_state(Sessions& sessions, std::string_view id, std::string state,
               std::optional<std::uint64_t> saved_at = std::nullopt,
               std::optional<std::string> copy_name = std::nullopt) {
  SaveStatus next = sessions.save_status(id).value_or(SaveStatus{});
  next.state = std::move(state);
  // Each change of state drops any earlier error message.
  next.message.clear();
  // When saved_at or copy_name is not given, the previous value is kept.
  if (saved_at) next.saved_at = *saved_at;
  if (copy_name) next.copy_name = std::move(*copy_name);
  sessions.set_save_status(id, std::move(next));
}

// Why a plan was not made, as the saved state words it: the service's refusal of the request,
// or of this one file (whose fallback means it takes no saved edits).
SaveFailure plan_failure(const PlanRefusal& refusal, bool whole_request) {
  std::string text = refusal.error.empty() ? "couldn't start the upload" : refusal.error;
  // Only a refusal of this file with fallback set gets the "doesn't take saved edits" text.
  if (!whole_request && refusal.fallback.value_or(false)) {
    text = "the Orvanta server doesn't take saved edits yet";
  }
  // Example: a status of 1200 is recorded as 999.
  return SaveFailure{std::min(refusal.status, 999), std::move(text)};
}

// Uploads the snapshot as a version of the watched file; what the service kept, or the failure
// to record.
asio::awaitable<std::expected<UploadOutcome, SaveFailure>> upload_snapshot(
    std::shared_ptr<AutoSave> autosave, const WatchedSession& w,
    const std::filesystem::path& snapshot) {
  using Out = std::expected<UploadOutcome, SaveFailure>;
  auto refuse = [](int status, std::string text) {
    return Out(std::unexpected(SaveFailure{status, std::move(text)}));
  };
  const IngestContext& ctx = autosave->ingest();
  // The identity is read on the blocking pool; its size drives both the plan and the loop that
  // waits for the bytes to be sent.
  auto identify = [path = snapshot.string()] { return read_identity(path); };
  const Result<FileIdentity> identity = co_await autosave_blocking(*autosave, identify);
  if (!identity) co_return refuse(0, "can't read the copy: " + identity.error());
  const std::uint64_t size = identity->size;

  std::vector<UploadAsk> asks{UploadAsk{
      .size = size, .content_type = std::string(mime_for_extension(w.name)), .node_id = w.node_id}};
  auto planned = co_await plan_uploads(ctx, std::move(asks), nlohmann::json());
  // The service refused the whole request.
  if (!planned) co_return Out(std::unexpected(plan_failure(planned.error(), true)));
  // The plan asked for one file, so an empty answer counts as a 502.
  if (planned->empty()) co_return refuse(502, "couldn't start the upload");
  if (const auto* refusal = std::get_if<PlanRefusal>(&planned->front())) {
    co_return Out(std::unexpected(plan_failure(*refusal, false)));
  }
  const std::shared_ptr<IngestJob> job = std::get<std::shared_ptr<IngestJob>>(planned->front());

  auto progress = std::make_shared<Progress>();
  // The destructor runs on every exit of this coroutine, including exceptions and cancellation, so
  // stall_watch always ends.
  struct Done {
    std::shared_ptr<Progress> p;
    ~Done() { p->done.store(true); }
  } done{progress};
  // Detached, it holds its own shares of the job and the progress, so it outlives this frame
  // safely until done is set.
  asio::co_spawn(ctx.runtime->executor(), stall_watch(autosave, job, progress), asio::detached);
  spawn_ingest_from_disk(
      ctx, job, DropEntry{snapshot.string(), *identity, autosave->clock().monotonic_now()});
  const std::chrono::milliseconds poll(autosave->options().poll_ms);
  // Loops until every byte has been sent. Each round touches the job, gives up when stall_watch
  // fired, and cancels on a job error.
  while (job->sent_copy.load() < size) {
    touch_ingest_job(ctx, *job);
    if (progress->stalled.load()) co_return refuse(0, "the upload stalled");
    if (std::optional<std::string> error = ingest_job_error(*job)) {
      cancel_ingest(ctx, job->id);
      co_return refuse(502, *error);
    }
    co_await autosave->timer().wait_for(poll);
  }

  FinishReq finish;
  finish.name = w.name;
  // The version target names the watched node, the base it was checked out at, this device and the
  // session.
  finish.version = VersionTarget{w.node_id, w.base, autosave->device_name(), w.id};
  UploadOutcome finished = co_await finish_upload(ctx, job->id, std::move(finish));
  // The stall watch keeps running through finish_upload and may have cancelled the job during it.
  if (progress->stalled.load()) co_return refuse(0, "the upload stalled");
  if (!finished.done()) {
    const int status = finished.status.value_or(finished.code);
    co_return refuse(std::min(status, 999),
                     finished.error.empty() ? "couldn't save it" : std::move(finished.error));
  }
  co_return Out(std::move(finished));
}

// The record in step after the service took digest (node_id: the copy it made). A failure is
// recorded with back-off, and the accepted digest kept so the retry only rewrites the record.
asio::awaitable<SaveResult> bring_in_step(std::shared_ptr<AutoSave> autosave,
                                          const WatchedSession& w, std::string digest,
                                          std::optional<std::string> node_id,
                                          std::optional<std::string> copy_name) {
  Sessions& sessions = autosave->sessions();
  // Captures copies, because the lambda runs on the pool while this frame waits.
  auto write = [&sessions, id = w.id, digest, node_id] {
    return update_session_meta(sessions, id, digest, node_id);
  };
  const Status written = co_await autosave_blocking(*autosave, write);
  if (!written) {
    // The service holds the content but the record could not be written. The digest and node are
    // kept, so the next save with the same digest only retries this write.
    autosave->with_entry(w.id, [&](WatchEntry& e) {
      e.accepted = AcceptedSave{digest, node_id.value_or(w.node_id)};
    });
    autosave->record_save_failure(w.id, 0, written.error());
    co_return fail(written.error());
  }
  set_state(sessions, w.id, "saved", autosave->clock().unix_now(), std::move(copy_name));
  // On success the back-off, the failure count, last_saved and any accepted digest are all
  // cleared.
  autosave->with_entry(w.id, [](WatchEntry& e) {
    e.failures = 0;
    e.retry_at.reset();
    e.last_saved.reset();
    e.accepted.reset();
  });
  co_return true;
}

}  // namespace

Result<std::optional<std::string>> take_snapshot(const std::filesystem::path& copy,
                                                 const std::filesystem::path& snapshot) {
  using Out = Result<std::optional<std::string>>;
  const std::optional<CopyState> before = stat_copy(copy);
  if (!before) return fail("can't read the copy: " + errno_text(errno));
  // Never through a link: one put in the copy's place would upload whatever it points to.
  // O_NONBLOCK: a FIFO there fails the check below instead of hanging the open.
  Fd src(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ELOOP here means O_NOFOLLOW met a link as the last component.
  if (src.get() < 0 && errno == ELOOP) return fail(std::string(kReplacedByLink));
  if (src.get() < 0) return fail("can't read the copy: " + errno_text(errno));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail("can't read the copy: " + errno_text(errno));
  // A FIFO, directory or device in the copy's place is reported the same as a link.
  if (!S_ISREG(st.st_mode)) return fail(std::string(kReplacedByLink));
  // A fresh private file: whatever lay at the snapshot's name (a crash's leftover, a link) goes.
  if (::unlink(snapshot.c_str()) != 0 && errno != ENOENT) {
    return fail("can't read the copy: " + errno_text(errno));
  }
  // O_EXCL after the unlink guarantees a newly created file with mode 0600 that no one else
  // opened.
  Fd dst(::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return fail("can't read the copy: " + errno_text(errno));
  int error = copy_contents(src.get(), dst.get());
  // A failed close counts as a failed copy.
  if (error == 0) error = dst.close();
  if (error != 0) {
    ::unlink(snapshot.c_str());
    return fail("can't read the copy: " + errno_text(error));
  }
  const std::optional<CopyState> after = stat_copy(copy);
  // Any change in size or time between the two stats discards the snapshot and yields no digest.
  if (!after || *after != *before) {
    ::unlink(snapshot.c_str());
    return Out(std::optional<std::string>());
  }
  return Out(file_sha256_hex(snapshot));
}

Status update_session_meta(Sessions& sessions, std::string_view id, std::string_view digest,
                           std::optional<std::string> node_id) {
  // Example: an uppercase digest is folded to lowercase before the 64-character check.
  const std::string sha = lower(digest);
  if (!is_hex64(sha)) return fail("bad sha256");
  auto record = sessions.read_session_meta(id);
  if (!record) return fail(std::string(kSessionNotOpen));
  auto& [folder, meta] = *record;
  // server_sha256 is always set to the digest; node_id changes only when a copy was made.
  meta.server_sha256 = sha;
  if (node_id) meta.node_id = std::move(*node_id);
  const std::filesystem::path path = folder / meta.name;
  // A write between the hash and the stat must not count as in step: stat, hash, stat.
  const std::optional<CopyState> before = stat_copy(path);
  const std::optional<std::string> now = before ? sessions.hash_copy(path) : std::nullopt;
  const std::optional<CopyState> after = now ? stat_copy(path) : std::nullopt;
  // If an edit lands between the hash and the second stat, the times differ and the local fields
  // are left alone, so the record still shows a change.
  if (now && *now == sha && after && *after == *before) {
    meta.sha256 = sha;
    meta.size = before->size;
    meta.mtime_ns = before->mtime_ns;
  }
  if (Status written = write_record_file(folder, meta); !written) return written;
  // Called only after the record write succeeded, so the next has_changes call does not use an
  // outdated result.
  sessions.forget_change_memo(id);
  return {};
}

asio::awaitable<SaveResult> save_working_copy(std::shared_ptr<AutoSave> autosave,
                                              WatchedSession w) {
  Sessions& sessions = autosave->sessions();
  // A fixed name inside the session folder; the saving flag keeps two saves of one session from
  // using it at once.
  const std::filesystem::path snapshot = w.folder / kSnapshotName;
  auto shoot = [copy = w.path, snapshot] { return take_snapshot(copy, snapshot); };
  // A placeholder; it is replaced by the snapshot's result or left behind by the early return in
  // the catch.
  Result<std::optional<std::string>> shot = fail("");
  try {
    shot = co_await autosave_blocking(*autosave, shoot);
  } catch (const std::exception& e) {
    // An exception here is returned without a status or back-off being recorded.
    co_return fail(std::string("can't read the copy: ") + e.what());
  }
  if (!shot) {
    autosave->record_save_failure(w.id, 0, shot.error());
    co_return fail(shot.error());
  }
  // false: the copy changed during the snapshot, and the caller may try again.
  if (!*shot) co_return false;
  const std::string digest = **shot;

  // The service already took this content: only the record is behind.
  const std::optional<WatchEntry> entry = autosave->entry(w.id);
  if (entry && entry->accepted && entry->accepted->sha256 == digest) {
    co_await remove_snapshot(*autosave, snapshot);
    const AcceptedSave accepted = *entry->accepted;
    std::optional<std::string> node;
    // A node is passed only when the accepted save made a copy under a different id.
    if (accepted.node_id != w.node_id) node = accepted.node_id;
    co_return co_await bring_in_step(autosave, w, digest, std::move(node), std::nullopt);
  }
  // The content equals what was checked out: nothing is uploaded and only the record is written.
  if (digest == w.base) {
    co_await remove_snapshot(*autosave, snapshot);
    auto write = [&sessions, id = w.id, digest] {
      return update_session_meta(sessions, id, digest);
    };
    const Status written = co_await autosave_blocking(*autosave, write);
    if (!written) co_return fail(written.error());
    set_state(sessions, w.id, "saved");
    co_return true;
  }

  set_state(sessions, w.id, "saving");
  std::expected<UploadOutcome, SaveFailure> uploaded = std::unexpected(SaveFailure{});
  std::exception_ptr thrown;
  // co_await is not allowed inside a catch handler, so the exception is held until the snapshot
  // has been removed, then rethrown.
  try {
    uploaded = co_await upload_snapshot(autosave, w, snapshot);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await remove_snapshot(*autosave, snapshot);
  if (thrown) std::rethrow_exception(thrown);
  if (!uploaded) {
    autosave->record_save_failure(w.id, uploaded.error().status, uploaded.error().text);
    co_return fail(uploaded.error().text);
  }
  const SavedVersion& kept = uploaded->version;
  std::optional<std::string> new_node;
  std::optional<std::string> copy_name;
  // The service kept the edits as a new file; its id must pass the same check as any node used in
  // a path.
  if (kept.saved == "copy") {
    if (!is_file_node_id(kept.copy_id)) {
      autosave->record_save_failure(w.id, 0, "bad file id");
      co_return fail("bad file id");
    }
    new_node = kept.copy_id;
    copy_name = kept.copy_name;
    log::info(log::Target::autosave, "open file {}: saved as a copy ({})", w.id,
              kept.reason.value_or("?"));
  } else {
    log::info(log::Target::autosave, "open file {}: saved to Orvanta ({})", w.id,
              kept.saved.value_or("?"));
  }
  // The service's digest is preferred; the local one is used when the reply carries none.
  const std::string stored = uploaded->sha256.empty() ? digest : uploaded->sha256;
  SaveResult result = co_await bring_in_step(autosave, w, stored, new_node, std::move(copy_name));
  // The check-out of the file the copy was taken from ends here; later saves go to the copy.
  if (new_node) co_await release_checkout(autosave, w.node_id, w.id);
  co_return result;
}

asio::awaitable<void> autosave_task(std::shared_ptr<AutoSave> autosave, WatchedSession session) {
  const std::string id = session.id;
  // The guard clears the saving flag however the save ends; exceptions are logged, and save errors
  // are already recorded inside.
  const SavingFlag flag(autosave, id);
  try {
    (void)co_await save_working_copy(autosave, std::move(session));
  } catch (const std::exception& e) {
    log::warn(log::Target::autosave, "open file {}: save ended: {}", id, e.what());
  }
}

}  // namespace orvanta
