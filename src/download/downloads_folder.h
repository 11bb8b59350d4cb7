// The user's Downloads folder: XDG_DOWNLOAD_DIR of the user's user-dirs.dirs, else Downloads in
// the home folder. Reads one small file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "download/downloads.h"
#include "base/env.h"

namespace orvanta {

// Nothing when no home folder can be found (HOME unset or empty and no user-database entry).
std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env,
                                                      const UserHomeLookup& user_home);

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file: "$HOME/…" or an absolute path, in
// double quotes. Nothing when it is missing or in any other form.
std::optional<std::filesystem::path> user_dirs_download(std::string_view text,
                                                        const std::filesystem::path& home);

}  // namespace orvanta
