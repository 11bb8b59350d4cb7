/*
 * Collects the regular files under one dropped path into a DropWalk and counts every entry visited
 * against its limits. walk_drop uses lstat, so links are seen but never followed. Files are
 * appended with their identity; folders are listed, sorted and descended into; anything else is
 * passed over. The first error stops the walk, and each recursive level hands it up unchanged.
 */
#include "drops/drop_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_words.h"
#include "base/text.h"
#include "base/unique_dir.h"

namespace orvanta {
namespace {

// The entries' names, without "." and "..". Entries the listing cannot read are left out.
Result<std::vector<std::string>> list_folder(const std::string& path) {
  // UniqueDir closes the listing on every return path.
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return fail(errno_words(errno));
  std::vector<std::string> names;
  // A null from readdir ends the loop, both at the end of the listing and on an error.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

bool is_skipped_drop_name(std::string_view name) {
  return name == ".DS_Store" || name.starts_with("._") || name == "Icon\r" || name == ".localized";
}

Status walk_drop(const std::string& path, const std::string& rel, DropWalk& walk) {
  // Counted before lstat, so the dropped item, folders and links all count. With a limit of
  // 100000, the 100001st path fails. Skipped names never reach this point.
  if (++walk.entries > walk.limits.max_entries) {
    return fail(fmt::format("more than {} items in what was dropped: upload in smaller parts",
                            walk.limits.max_entries));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("can't read {}: {}", rel, errno_words(errno)));
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISREG(st.st_mode)) {
    // Checked before adding: with a limit of 20000, the 20001st file fails.
    if (walk.files.size() >= walk.limits.max_files) {
      return fail(fmt::format("more than {} files dropped: upload in smaller parts",
                              walk.limits.max_files));
    }
    walk.files.push_back({path, rel, identity_of(st)});
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};  // sockets, devices, pipes

  Result<std::vector<std::string>> names = list_folder(path);
  if (!names) return fail(fmt::format("can't open {}: {}", rel, names.error()));
  // Sorting the raw names makes the order independent of the listing.
  std::sort(names->begin(), names->end());  // byte order
  // Avoids a double slash when the path already ends in '/', as "/" does.
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : *names) {
    // The disk path keeps the raw name; rel and the skip test use the UTF-8 text.
    const std::string text = to_valid_utf8(name);
    if (is_skipped_drop_name(text)) continue;
    if (Status s = walk_drop(prefix + name, rel + "/" + text, walk); !s) return s;
  }
  return {};
}

}  // namespace orvanta
