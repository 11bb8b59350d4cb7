// The walk of one dropped item: every regular file under it, in a stable order, with the
// identity each had when it was found. Symbolic links and special files are never followed or
// listed, and the Finder's bookkeeping files are skipped. Blocking: run it on the blocking pool.
// Reused by every kind of upload that starts from a drop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "drops/file_identity.h"

namespace orvanta {

struct WalkedFile {
  std::string path;  // absolute, as found
  std::string rel;   // the dropped item's name, then "/" and each folder level below it
  FileIdentity identity;
};

struct WalkLimits {
  std::size_t max_files = 20'000;
  // Everything looked at: files, folders, links, skipped names. A tree of empty folders has
  // no files but can be endless work.
  std::size_t max_entries = 100'000;
};

// The state of one drop's walk across its items.
struct DropWalk {
  WalkLimits limits;
  std::vector<WalkedFile> files;
  std::size_t entries = 0;
};

// Adds the regular files under path to walk.files. An error (written for the person) stops the
// walk at once: "can't read {rel}: {why}", "can't open {rel}: {why}", or a limit.
Status walk_drop(const std::string& path, const std::string& rel, DropWalk& walk);

// .DS_Store, names beginning with "._", "Icon\r" and ".localized".
bool is_skipped_drop_name(std::string_view name);

}  // namespace orvanta
