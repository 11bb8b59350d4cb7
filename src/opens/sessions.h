// The check-out folders (sessions.noindex) of files opened in other applications: one folder
// per opened file, named by its 32-hex session id, holding the working copy and its record
// (opens/session_meta.h). Sessions is made once by the setup step and shared by reference.
//
// Every operation does file work: call it on the blocking pool. The three mutexes (change
// memo, signed-in user, save statuses) are never held together, nor while a file is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "opens/session_meta.h"

namespace orvanta {

// What a route or a save says of a session id it finds no open copy for.
inline constexpr std::string_view kSessionNotOpen = "That file isn't open any more.";

// Opens a file with its default application; the opener's error text on failure.
using OpenWith = std::function<Status(const std::filesystem::path&)>;
// Hashes a working copy (file_sha256_hex; tests put a seam here).
using FileHasher = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct ChangeMemo {
  u128 mtime_ns = 0;
  std::uint64_t size = 0;
  bool changed = false;
};

struct SaveStatus {
  std::string state;
  std::uint64_t saved_at = 0;
  std::string message;
  std::string copy_name;
};

struct Changes {
  bool changed = false;
  bool missing = false;
};

struct OpenFile {
  std::string id;
  std::string node_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t opened_at = 0;
  bool changed = false;
  bool missing = false;
  std::optional<SaveStatus> save;
};

struct WatchedSession {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  std::string id;
  std::filesystem::path folder;
  std::filesystem::path path;
  std::string node_id;
  std::string name;
  std::string base;  // server_sha256 when known, else sha256
};

enum class CloseOutcome { closed, kept, not_open };

struct SweepCounts {
  std::size_t removed = 0;
  std::size_t kept = 0;
};

class Sessions {
 public:
  Sessions(std::filesystem::path root, OpenWith open_with, FileHasher hasher = nullptr);

  const std::filesystem::path& root() const { return root_; }

  // The user the service last confirmed as signed in; none clears it.
  void set_open_files_user(std::optional<std::string> user);
  std::optional<std::string> signed_in_user() const;
  // True only when somebody is signed in and user is that non-empty id.
  bool is_current_user(std::string_view user) const;
  // A usable record checked out by the signed-in user.
  bool is_own_session(std::string_view id) const;

  // A usable record, or nothing.
  std::optional<std::pair<std::filesystem::path, Meta>> read_session_meta(
      std::string_view id) const;

  // Whether the working copy differs from its record; reads the file only when its size or
  // time differs from both the record and the memo.
  Changes has_changes(std::string_view id, const std::filesystem::path& folder, const Meta& meta);
  // The working copy's digest through the hasher.
  std::optional<std::string> hash_copy(const std::filesystem::path& path) const {
    return hasher_(path);
  }
  // Drops the id's memo once its record was rewritten.
  void forget_change_memo(std::string_view id);

  // The signed-in user's open files, by opened_at (stable).
  std::vector<OpenFile> list_open_files();
  // The signed-in user's sessions for the autosave watcher, in directory order.
  std::vector<WatchedSession> list_watched_sessions() const;

  // Opens the working copy again with its default application; an error text on failure.
  std::optional<std::string> show_open_copy(std::string_view id);

  CloseOutcome close_session(std::string_view id, bool discard);
  // Drops the id's memo and save status and deletes the folder with everything in it; a
  // failure to delete is logged only.
  void forget_open_session(std::string_view id, const std::filesystem::path& folder);

  // Removes every unchanged check-out folder, whoever opened it, and folders without a usable
  // record unless they may hold edits (an unreadable record beside other files is kept).
  SweepCounts close_unchanged_sessions();

  void set_save_status(std::string_view id, SaveStatus status);
  std::optional<SaveStatus> save_status(std::string_view id) const;

 private:
  std::filesystem::path root_;
  OpenWith open_with_;
  FileHasher hasher_;
  mutable std::mutex memo_mutex_;
  std::map<std::string, ChangeMemo, std::less<>> change_memo_;
  mutable std::mutex user_mutex_;
  std::optional<std::string> signed_in_user_;
  mutable std::mutex save_mutex_;
  std::map<std::string, SaveStatus, std::less<>> save_statuses_;
};

// Makes root (0700, parents as needed), excludes it from backups, sweeps it and logs what an
// earlier run left. Fails when root cannot be made.
Result<std::shared_ptr<Sessions>> init_sessions(const std::filesystem::path& root,
                                                OpenWith open_with, FileHasher hasher = nullptr);

// The folders of root named by 32 hex digits (never a symbolic link), in directory order.
std::vector<std::string> list_session_ids(const std::filesystem::path& root);

// Marks the folder as one backups skip: the backup-exclusion attribute and a CACHEDIR.TAG,
// which Linux backup tools honour. Failures are logged only.
void exclude_from_backup(const std::filesystem::path& folder);

// The backup-exclusion attribute's value: a binary property list of "com.apple.backupd".
std::string backup_exclusion_value();

}  // namespace orvanta
