// Files the host makes in its own folders: the owner's alone (0600), and never reached through
// a symbolic link someone left in their place.
//
// Threads: plain functions, callable from any thread (they block on the disk).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace orvanta {

// Opens file for writing with O_NOFOLLOW and mode 0600, plus `flags` (O_EXCL to make it new,
// O_TRUNC or O_APPEND to reuse one that is there). A symbolic link in its place is removed,
// with a warning naming `what`, and never followed; anything there but a regular file fails.
Result<UniqueFd> open_private_file(const std::filesystem::path& file, int flags,
                                   std::string_view what);

}  // namespace orvanta
