// The check-out watcher that saves edits made in other applications as new versions, renews
// the check-out lock on the service, and checks a file in when its application let go of it.
//
// One watcher task runs watch_cycle every 2 seconds. A cycle reads the folders (listing, one
// directory read and one stat per copy) before it takes the watch table's lock, decides under
// the lock, and hands the work to tasks through WatchActions. The only lock order is
// watch table -> save statuses (inside Sessions). One save per session at a time: the entry's
// `saving` flag is set under the lock by whoever starts a save (the watcher or a check-in) and
// cleared by a SavingFlag guard; entries with a save or a check-in running are never pruned.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/replies.h"
#include "base/result.h"
#include "base/timer.h"
#include "device/computer_name.h"
#include "ingest/ingest.h"
#include "opens/sessions.h"

namespace orvanta {

struct CopyState {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  bool operator==(const CopyState&) const = default;
};

// What the service accepted for a copy whose record could not be brought in step yet: the next
// save with this digest only retries the record write (with the copy's node when one was made).
struct AcceptedSave {
  std::string sha256;
  std::string node_id;
};

struct WatchEntry {
  std::optional<CopyState> last_seen;
  std::optional<CopyState> last_saved;
  std::optional<std::uint64_t> retry_at;      // monotonic ms
  std::optional<std::uint64_t> closed_since;  // monotonic ms
  std::optional<std::uint64_t> renewed_at;    // monotonic ms
  std::uint32_t stable_rounds = 0;
  std::uint32_t failures = 0;
  bool saving = false;
  bool seen_in_app = false;
  bool checkin_started = false;
  std::optional<AcceptedSave> accepted;
};

// The watcher's view of the folders; tests put their own here.
struct WatchSources {
  // The signed-in user's sessions; nothing when the listing failed.
  std::function<std::optional<std::vector<WatchedSession>>()> list;
  // Whether the folder shows that the copy named copy_name is open in its application.
  std::function<bool(const std::filesystem::path& folder, std::string_view copy_name)> in_use;
  // The copy's size and modification time (following links); nothing when unreadable.
  std::function<std::optional<CopyState>(const std::filesystem::path&)> stat;
};

// What a cycle starts; the default spawns the tasks below on the run time.
struct WatchActions {
  std::function<void(std::string node_id, std::string id)> renew;
  std::function<void(WatchedSession session)> save;
  std::function<void(std::string id)> checkin;
};

struct AutoSaveOptions {
  std::uint64_t poll_ms = 100;       // upload progress
  std::uint64_t stall_ms = 120'000;  // no progress of sent or stored for this long: give up
};

// Managed state: made once by the setup step and shared; every member is thread-safe.
class AutoSave : public std::enable_shared_from_this<AutoSave> {
 public:
  // clock: the watch table's times; timer: the saver's polls and the check-in's waits.
  AutoSave(std::shared_ptr<Sessions> sessions, IngestContext ingest, const Clock& clock,
           Timer& timer, std::shared_ptr<ComputerName> computer_name = nullptr,
           AutoSaveOptions options = {});

  Sessions& sessions() { return *sessions_; }
  const IngestContext& ingest() const { return ingest_; }
  const Upstream& upstream() const { return ingest_.upstream; }
  const Clock& clock() const { return clock_; }
  Timer& timer() { return timer_; }
  const AutoSaveOptions& options() const { return options_; }

  void set_sources(WatchSources sources);
  void set_actions(WatchActions actions);

  // One cycle of the watcher at monotonic time now_ms. Blocking (file reads).
  void watch_cycle(std::uint64_t now_ms);

  // The name saves and renewals carry; empty until the watcher has read it.
  std::string device_name() const;
  void set_device_name(std::string name);

  // A copy of the entry, for tests and the tasks.
  std::optional<WatchEntry> entry(std::string_view id) const;
  // Changes the entry when it exists (insert: makes it first); false when there is none.
  bool with_entry(std::string_view id, const std::function<void(WatchEntry&)>& change,
                  bool insert = false);
  void remove_entry(std::string_view id);
  // Sets the entry's saving flag unless it is already set (inserting the entry); true when
  // this call set it.
  bool try_begin_save(std::string_view id);
  void end_save(std::string_view id);
  // True while any save runs, from its snapshot to its record write (the restart guard).
  bool saving_any() const;

  // The "error" status with the text for status, logged once, and the back-off (a 403 also
  // holds this content). Uses the watch table's clock.
  void record_save_failure(std::string_view id, int status, std::string_view text);

 private:
  std::shared_ptr<Sessions> sessions_;
  IngestContext ingest_;
  const Clock& clock_;
  Timer& timer_;
  std::shared_ptr<ComputerName> computer_name_;
  const AutoSaveOptions options_;
  WatchSources sources_;
  WatchActions actions_;
  mutable std::mutex device_mutex_;
  std::optional<std::string> device_name_;
  mutable std::mutex table_mutex_;
  std::map<std::string, WatchEntry, std::less<>> watch_table_;

  friend boost::asio::awaitable<void> autosave_watcher(std::shared_ptr<AutoSave> autosave);
};

// Clears an entry's saving flag when it goes, whatever way the save ends (cancellation too).
class SavingFlag {
 public:
  SavingFlag(std::shared_ptr<AutoSave> autosave, std::string id)
      : autosave_(std::move(autosave)), id_(std::move(id)) {}
  ~SavingFlag() { autosave_->end_save(id_); }
  SavingFlag(const SavingFlag&) = delete;
  SavingFlag& operator=(const SavingFlag&) = delete;

 private:
  std::shared_ptr<AutoSave> autosave_;
  std::string id_;
};

// The in-use markers: office owner files ("~$…"), office lock files (".~lock.…"), and the swap
// files Linux editors leave beside the copy: vim ".NAME.swp" (".swo" … ".swa"), emacs ".#NAME"
// and kate ".NAME.kate-swp".
bool is_in_use_marker(std::string_view entry, std::string_view copy_name);
// Reads the folder's names (never following or stat-ing an entry, as emacs' marker is a
// dangling link); an unreadable folder is not in use.
bool folder_shows_in_use(const std::filesystem::path& folder, std::string_view copy_name);
// The size and time of the copy itself, never of what a link in its place points to.
std::optional<CopyState> stat_copy(const std::filesystem::path& path);

// The actions the watcher uses: each spawns its task on the run time with its own share.
WatchActions spawning_actions(const std::weak_ptr<AutoSave>& weak);

// 5 seconds doubled `failures` times, at most 300.
std::uint64_t backoff_seconds(std::uint32_t failures);

// The watcher: reads the device name, then a cycle every 2 seconds on the timer, forever.
boost::asio::awaitable<void> autosave_watcher(std::shared_ptr<AutoSave> autosave);
// Spawns the watcher on the run time.
void start_autosave_watcher(std::shared_ptr<AutoSave> autosave);

// The result of a save: true when the record was brought in step, false when the copy changed
// while it was copied; an error text otherwise.
using SaveResult = Result<bool>;

// Saves the working copy as a new version (or a copy, when the service says so). The caller
// holds the entry's saving flag.
boost::asio::awaitable<SaveResult> save_working_copy(std::shared_ptr<AutoSave> autosave,
                                                     WatchedSession session);
// save_working_copy, then the saving flag is cleared.
boost::asio::awaitable<void> autosave_task(std::shared_ptr<AutoSave> autosave,
                                           WatchedSession session);

// The snapshot: stat, copy (clone, else copy_file_range, else read/write; mode 0600), stat.
// An error text, or the snapshot's digest (nothing: the copy changed meanwhile, or the
// snapshot can't be hashed). Blocking.
Result<std::optional<std::string>> take_snapshot(const std::filesystem::path& copy,
                                                 const std::filesystem::path& snapshot);

// Brings the record in step with digest (and node_id, when a save made a copy): server_sha256
// always; sha256, size and time only when the copy still holds digest across stat, hash, stat.
// One record write. Blocking.
Status update_session_meta(Sessions& sessions, std::string_view id, std::string_view digest,
                           std::optional<std::string> node_id = std::nullopt);

// The lock renewal, answered 403 or 404: access ended.
boost::asio::awaitable<void> renew_checkout_task(std::shared_ptr<AutoSave> autosave,
                                                 std::string node_id, std::string id);
// DELETE /api/files/{node}/edit?session=…, outcome ignored; nothing is sent for a bad id.
boost::asio::awaitable<void> release_checkout(std::shared_ptr<AutoSave> autosave,
                                              std::string node_id, std::string id);
// Saves pending edits, removes the working copy and releases the lock; an error text when the
// copy stays checked out.
boost::asio::awaitable<Status> check_in(std::shared_ptr<AutoSave> autosave, std::string id);
// The check-in route's reply: 200 {checked_in: true}, or 409 {error, kept: true}.
boost::asio::awaitable<Reply> checkin_reply(std::shared_ptr<AutoSave> autosave, std::string id);
boost::asio::awaitable<void> auto_checkin_task(std::shared_ptr<AutoSave> autosave, std::string id);

}  // namespace orvanta
