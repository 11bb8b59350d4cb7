/*
 * Keeps the check-out folders under root and answers questions about them from each folder's
 * record, which read_record loads afresh on every lookup. has_changes compares the working copy
 * with the record by size and modification time first and hashes it only when those differ. A memo
 * keyed by session id keeps the last hash verdict for one size and time, so repeated listings
 * don't rehash an unchanged edit. Save statuses live only in memory and are set by callers.
 * init_sessions makes the root, marks it for backup exclusion and sweeps what an earlier run left
 * before handing the object out.
 */
#include "opens/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/data_dirs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/text.h"
#include "base/xattr.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupAttribute = "com.apple.metadata:com_apple_backup_excludeItem";
constexpr std::string_view kCacheDirTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This folder holds Orvanta's private working copies; backups skip it.\n"
    "# For information about cache directory tags see https://bford.info/cachedir/\n";

// The pair compared with the record and with the memo; equality needs both size and time to match.
struct FileStat {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  bool operator==(const FileStat&) const = default;
};

// Nothing when lstat fails, which has_changes reports as a missing copy.
std::optional<FileStat> stat_file(const fs::path& path) {
  struct stat st {};
  // As the save reads the copy: a link in its place is never followed, so it counts as a change.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStat{static_cast<std::uint64_t>(st.st_size), system_time_ns(st.st_mtim)};
}

// A folder whose record cannot be read may still hold edits; it goes only when nothing but
// the record's own files are in it.
bool holds_only_record_files(const fs::path& folder) {
  // Any error opening or advancing the iterator answers false, so a folder is kept when in doubt;
  // an empty folder answers true.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name != kRecordName && name != kSnapshotName && name != kRecordTempName) return false;
  }
  return true;
}

}  // namespace

Sessions::Sessions(fs::path root, OpenWith open_with, FileHasher hasher)
    : root_(std::move(root)), open_with_(std::move(open_with)), hasher_(std::move(hasher)) {
  // With no hasher given, file_sha256_hex is used, so has_changes and hash_copy always have one to
  // call.
  if (!hasher_) hasher_ = [](const fs::path& path) { return file_sha256_hex(path); };
}

void Sessions::set_open_files_user(std::optional<std::string> user) {
  std::lock_guard lock(user_mutex_);
  signed_in_user_ = std::move(user);
}

std::optional<std::string> Sessions::signed_in_user() const {
  std::lock_guard lock(user_mutex_);
  return signed_in_user_;
}

bool Sessions::is_current_user(std::string_view user) const {
  // An empty user never matches, so a record without a user belongs to nobody, whoever is signed
  // in.
  if (user.empty()) return false;
  std::lock_guard lock(user_mutex_);
  return signed_in_user_ && *signed_in_user_ == user;
}

std::optional<std::pair<fs::path, Meta>> Sessions::read_session_meta(std::string_view id) const {
  RecordRead read = read_record(root_, id);
  // Unsafe records count as not open too, so meta.name is joined to the folder only when it is a
  // plain file name.
  if (read.state != RecordState::usable) return std::nullopt;
  return std::make_pair(std::move(read.folder), std::move(read.meta));
}

bool Sessions::is_own_session(std::string_view id) const {
  auto record = read_session_meta(id);
  return record && is_current_user(record->second.user);
}

// Example: record size 100 at time T, copy now 120 at T2. If the memo holds (T2, 120, changed),
// that answer comes back unhashed; otherwise the copy is hashed and compared with meta.sha256.
Changes Sessions::has_changes(std::string_view id, const fs::path& folder, const Meta& meta) {
  const fs::path path = folder / meta.name;
  const auto before = stat_file(path);
  // A copy that can't be examined is reported missing and not changed.
  if (!before) return {false, true};
  if (before->size == meta.size && before->mtime_ns == meta.mtime_ns) return {false, false};
  {
    std::lock_guard lock(memo_mutex_);
    // The memo answers only for the exact size and time that were hashed.
    if (auto it = change_memo_.find(id); it != change_memo_.end()) {
      if (it->second.mtime_ns == before->mtime_ns && it->second.size == before->size) {
        return {it->second.changed, false};
      }
    }
  }
  const auto digest = hasher_(path);
  // A failed hash counts as a change, so the copy is kept rather than thrown away.
  bool changed = !digest || *digest != meta.sha256;
  // The file may change while it is hashed: the digest speaks for the stat only when a second
  // stat agrees with the first.
  const auto after = stat_file(path);
  if (after && *after == *before) {
    std::lock_guard lock(memo_mutex_);
    change_memo_.insert_or_assign(std::string(id),
                                  ChangeMemo{before->mtime_ns, before->size, changed});
  } else {
    // No memo is stored here, so the next call hashes again.
    changed = true;
  }
  return {changed, false};
}

void Sessions::forget_change_memo(std::string_view id) {
  std::lock_guard lock(memo_mutex_);
  if (auto it = change_memo_.find(id); it != change_memo_.end()) change_memo_.erase(it);
}

std::vector<OpenFile> Sessions::list_open_files() {
  std::vector<OpenFile> files;
  // Nobody signed in means no open files, even when folders exist.
  if (!signed_in_user()) return files;
  for (const std::string& id : list_session_ids(root_)) {
    // The status first: a save writes the record before it says "saved", so a "saved" read
    // here never pairs with the record from before the save.
    auto status = save_status(id);
    auto record = read_session_meta(id);
    // Skips other users' records and records without a user.
    if (!record || !is_current_user(record->second.user)) continue;
    const auto& [folder, meta] = *record;
    const Changes changes = has_changes(id, folder, meta);
    files.push_back(OpenFile{id, meta.node_id, meta.name, meta.size, meta.opened_at,
                             changes.changed, changes.missing, std::move(status)});
  }
  // Stable, so files opened in the same second keep their directory order.
  std::stable_sort(files.begin(), files.end(),
                   [](const OpenFile& a, const OpenFile& b) { return a.opened_at < b.opened_at; });
  return files;
}

std::vector<WatchedSession> Sessions::list_watched_sessions() const {
  std::vector<WatchedSession> out;
  const auto user = signed_in_user();
  // The user is read once and compared directly, rather than locking again for each record.
  if (!user) return out;
  for (const std::string& id : list_session_ids(root_)) {
    auto record = read_session_meta(id);
    if (!record || record->second.user.empty() || record->second.user != *user) continue;
    auto& [folder, meta] = *record;
    out.push_back(WatchedSession{meta.size, meta.mtime_ns, id, folder, folder / meta.name,
                                 meta.node_id, meta.name,
                                 meta.server_sha256.empty() ? meta.sha256 : meta.server_sha256});
  }
  return out;
}

// Nothing on success; each failure is a text for a person, checked in order: record, copy present,
// opener set, opener's own error.
std::optional<std::string> Sessions::show_open_copy(std::string_view id) {
  auto record = read_session_meta(id);
  if (!record) return std::string(kSessionNotOpen);
  const fs::path path = record->first / record->second.name;
  if (!stat_file(path))
    return std::string("The open copy is gone: the other app moved or deleted it.");
  if (!open_with_) return std::string("No application can open it.");
  Status opened = open_with_(path);
  if (!opened) return opened.error();
  return std::nullopt;
}

CloseOutcome Sessions::close_session(std::string_view id, bool discard) {
  auto record = read_session_meta(id);
  if (!record) return CloseOutcome::not_open;
  // A missing copy reads as unchanged, so closing without discard also deletes the folder of a
  // copy that is gone.
  if (!discard && has_changes(id, record->first, record->second).changed) return CloseOutcome::kept;
  forget_open_session(id, record->first);
  return CloseOutcome::closed;
}

// Each mutex is taken and released in turn, and the folder is deleted with neither held.
void Sessions::forget_open_session(std::string_view id, const fs::path& folder) {
  {
    std::lock_guard lock(memo_mutex_);
    if (auto it = change_memo_.find(id); it != change_memo_.end()) change_memo_.erase(it);
  }
  {
    std::lock_guard lock(save_mutex_);
    if (auto it = save_statuses_.find(id); it != save_statuses_.end()) save_statuses_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec)
    log::warn(log::Target::opens, "open file {}: couldn't remove the copy: {}", id, ec.message());
}

// Every user's folders are swept, not only the signed-in user's. A usable record closes as in
// close_session; an unreadable one is removed only when nothing but record files remain.
SweepCounts Sessions::close_unchanged_sessions() {
  SweepCounts counts;
  for (const std::string& id : list_session_ids(root_)) {
    RecordRead read = read_record(root_, id);
    switch (read.state) {
      case RecordState::usable:
        if (close_session(id, false) == CloseOutcome::kept) {
          ++counts.kept;
        } else {
          ++counts.removed;
        }
        break;
      case RecordState::unusable:
        if (!holds_only_record_files(read.folder)) {
          log::warn(log::Target::opens, "open file {}: record unreadable ({}), keeping the folder",
                    id, read.error);
          ++counts.kept;
          break;
        }
        [[fallthrough]];
      case RecordState::absent:
      // An unsafe record's folder is deleted with everything in it, since its name can't be
      // trusted to locate the copy.
      case RecordState::unsafe:
        forget_open_session(id, read.folder);
        ++counts.removed;
        break;
      // Left alone and counted neither way.
      case RecordState::malformed_id:
        break;
    }
  }
  return counts;
}

// Held in memory only, so statuses are lost when the process ends.
void Sessions::set_save_status(std::string_view id, SaveStatus status) {
  std::lock_guard lock(save_mutex_);
  save_statuses_.insert_or_assign(std::string(id), std::move(status));
}

std::optional<SaveStatus> Sessions::save_status(std::string_view id) const {
  std::lock_guard lock(save_mutex_);
  if (auto it = save_statuses_.find(id); it != save_statuses_.end()) return it->second;
  return std::nullopt;
}

Result<std::shared_ptr<Sessions>> init_sessions(const fs::path& root, OpenWith open_with,
                                                FileHasher hasher) {
  // Failing to make root is the only failure; backup exclusion problems are only logged.
  auto made = ensure_private_folder(root);
  if (!made) return fail(made.error());
  exclude_from_backup(root);
  auto sessions = std::make_shared<Sessions>(root, std::move(open_with), std::move(hasher));
  // The sweep runs before the object is returned, so no caller sees folders an earlier run left.
  const SweepCounts counts = sessions->close_unchanged_sessions();
  if (counts.removed > 0 || counts.kept > 0) {
    log::info(log::Target::opens,
              "open files from an earlier run: removed {} unchanged, kept {} with changes",
              counts.removed, counts.kept);
  }
  return sessions;
}

// An unreadable root gives an empty list; names that aren't hex ids are skipped.
std::vector<std::string> list_session_ids(const fs::path& root) {
  std::vector<std::string> ids;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_hex_id(name)) continue;
    bool folder = entry->d_type == DT_DIR;
    // When the directory entry has no type, lstat decides, so a link to a folder is never taken
    // for one.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      const fs::path path = root / std::string(name);
      folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) ids.emplace_back(name);
  }
  ::closedir(dir);
  return ids;
}

// Built byte by byte in the binary property-list layout, with the trailer's three counts written
// big-endian.
std::string backup_exclusion_value() {
  std::string plist = "bplist00";
  plist += '\x5f';
  plist += '\x10';
  plist += '\x11';
  plist += "com.apple.backupd";
  plist += '\x08';        // the offset table: the one object at byte 8
  plist.append(6, '\0');  // trailer: unused
  plist += '\x01';        // offset size
  plist += '\x01';        // object reference size
  // Most significant byte first: 28 becomes seven zero bytes and then one byte of 28.
  const auto be64 = [&plist](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) plist += static_cast<char>((v >> shift) & 0xff);
  };
  be64(1);   // objects
  be64(0);   // top object
  // The 8-byte header, 3 single bytes and the 17-character string put the offset table at byte 28.
  be64(28);  // offset table offset
  return plist;
}

void exclude_from_backup(const fs::path& folder) {
  // A failure here is logged and the tag is still tried.
  if (auto set = set_user_attribute(folder, kBackupAttribute, backup_exclusion_value()); !set) {
    log::warn(log::Target::opens, "could not mark open files as excluded from backups: {}",
              set.error());
  }
  const fs::path tag = folder / "CACHEDIR.TAG";
  std::error_code ec;
  // An existing regular tag is left as it is; anything else at that name makes the exclusive open
  // fail and is logged.
  if (fs::is_regular_file(fs::symlink_status(tag, ec))) return;
  Result<UniqueFd> out = open_private_file(tag, O_EXCL, "backup tag");
  bool written = false;
  if (out) {
    const std::string_view text = kCacheDirTag;
    // A short write counts as not written.
    written = ::write(out->get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  if (!written)
    log::warn(log::Target::opens,
              "could not exclude open files from backups: can't write CACHEDIR.TAG");
}

}  // namespace orvanta
