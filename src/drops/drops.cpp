/*
 * Turns the shell's drop record into upload entries that can be looked up by id. register_drop
 * refuses a change count it has already handled, walks the paths that drop_paths_to_walk keeps,
 * and stores each file under a fresh id with its path, identity, time and ticket. dropped_file and
 * forget_signed_out read and prune that table. change_mutex_ guards the handled count and
 * files_mutex_ guards files_; the walk itself runs with neither lock held.
 */
#include "drops/drops.h"

#include <algorithm>

#include "base/file_names.h"
#include "base/ids.h"
#include "base/text.h"

namespace orvanta {
namespace {

// The last component of a path, or nothing when there is none or it is not UTF-8.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are trimmed first: "/a/b/" gives "b", while "/" leaves an empty name and so
  // nothing.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> drop_paths_to_walk(
    const std::vector<std::string>& paths, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> walked;
  bool seen = false;
  for (const std::string& path : paths) {
    std::optional<std::string> name = last_component(path);
    if (!name) continue;
    // If any path's name is among the page's names, every valid path is walked; if none is,
    // nothing is. With paths "/x/a" and "/x/b", names ["a"] walks both, while ["c"] walks none.
    seen = seen || std::find(names.begin(), names.end(), *name) != names.end();
    walked.emplace_back(path, std::move(*name));
  }
  if (!seen) walked.clear();
  return walked;
}

Result<std::vector<DropElement>> Drops::register_drop(const std::vector<std::string>& paths,
                                                      const std::vector<std::string>& names,
                                                      std::int64_t change_count,
                                                      Account::Ticket ticket) {
  {
    std::lock_guard lock(change_mutex_);
    // The count is recorded before the walk, so a drop whose walk fails is still treated as
    // handled.
    if (handled_change_count_ == change_count) return fail("that drop was already handled");
    handled_change_count_ = change_count;
  }

  DropWalk walk{limits_, {}, 0};
  for (const auto& [path, name] : drop_paths_to_walk(paths, names)) {
    if (Status s = walk_drop(path, name, walk); !s) return fail(s.error());
  }
  // Also reached when no path matched the page's names.
  if (walk.files.empty()) return fail("nothing to upload in what was dropped");

  std::vector<DropElement> elements;
  elements.reserve(walk.files.size());
  std::lock_guard lock(files_mutex_);
  const std::uint64_t now = clock_.monotonic_now();
  // Expired entries are purged on each registration, under the same lock as the inserts.
  std::erase_if(
      files_, [now](const auto& item) { return now - item.second.registered_at >= kValidSeconds; });
  for (WalkedFile& file : walk.files) {
    std::string id = new_id();
    const auto slash = file.rel.rfind('/');
    // The display name is the last segment of rel, and the MIME type comes from its extension.
    std::string name = slash == std::string::npos ? file.rel : file.rel.substr(slash + 1);
    std::string type(mime_for_extension(name));
    elements.push_back(
        {id, std::move(name), std::move(file.rel), file.identity.size, std::move(type)});
    files_.insert_or_assign(std::move(id),
                            DropEntry{std::move(file.path), file.identity, now, ticket});
  }
  return elements;
}

std::optional<DropEntry> Drops::dropped_file(std::string_view id) const {
  std::lock_guard lock(files_mutex_);
  const auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  // Expiry is checked again here, because purging happens only when a drop is registered.
  if (clock_.monotonic_now() - it->second.registered_at >= kValidSeconds) return std::nullopt;
  return it->second;
}

void Drops::forget_signed_out(const Account& account) {
  std::lock_guard lock(files_mutex_);
  // Drops every entry whose ticket the account no longer reports as current.
  std::erase_if(files_, [&](const auto& item) { return !account.current(item.second.ticket); });
}

}  // namespace orvanta
