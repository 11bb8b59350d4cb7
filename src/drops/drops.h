// Files dropped on the window: the registrations that uploads read from disk by id, and the
// last drop claimed. Made by the setup step, shared by reference; the two parts are locked
// apart and never together, and neither lock is held during a walk. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/account.h"
#include "base/clock.h"
#include "base/result.h"
#include "drops/drop_walk.h"
#include "drops/file_identity.h"

namespace orvanta {

// One registered file.
struct DropEntry {
  std::string path;
  FileIdentity identity;            // as walked; identity.size is the size given to the page
  std::uint64_t registered_at = 0;  // monotonic seconds
  Account::Ticket ticket;           // the sign-in whose page claimed the drop
};

// What an upload from disk answers for a dropped file that is not (or no longer) there.
inline constexpr std::string_view kDropGone =
    "that dropped file is no longer available: drop it again";

// One file of the drop route's reply.
struct DropElement {
  std::string id;
  std::string name;  // the part of rel after its last "/"
  std::string rel;
  std::uint64_t size = 0;
  std::string type;  // from the name's extension; may be empty
};

// The paths of a drop record to walk, each with its last component, when the page's names
// show it saw the same drop: one of them is the last component of one of the paths. The page
// may see only part of a drop (WebKitGTK shows it the first file link alone), so every path of
// the record is walked then, in the record's order; none when no name matches. Paths without a
// usable last component (the root, not UTF-8) are left out.
std::vector<std::pair<std::string, std::string>> drop_paths_to_walk(
    const std::vector<std::string>& paths, const std::vector<std::string>& names);

class Drops {
 public:
  // A registration this old or older counts as gone.
  static constexpr std::uint64_t kValidSeconds = 3600;

  explicit Drops(const Clock& clock, WalkLimits limits = {}) : clock_(clock), limits_(limits) {}

  // Claims the drop with this change count (once: a second claim of the same count fails,
  // whatever became of the first), walks the paths of the record when names show the page saw
  // this drop (drop_paths_to_walk), and registers every file found under a fresh id. Blocking:
  // runs the walk. The error is for the person.
  // Every file is registered for ticket's sign-in: an upload of another one never reads it.
  Result<std::vector<DropElement>> register_drop(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& names,
                                                 std::int64_t change_count,
                                                 Account::Ticket ticket = {});

  // The registered file, or nothing when the id is unknown or its registration has expired.
  // Uploads read it only for a job of the same sign-in (its `ticket`).
  std::optional<DropEntry> dropped_file(std::string_view id) const;

  // Forgets every file registered for a sign-in that has ended.
  void forget_signed_out(const Account& account);

 private:
  const Clock& clock_;
  const WalkLimits limits_;

  std::mutex change_mutex_;
  std::optional<std::int64_t> handled_change_count_;

  mutable std::mutex files_mutex_;
  std::map<std::string, DropEntry, std::less<>> files_;
};

}  // namespace orvanta
