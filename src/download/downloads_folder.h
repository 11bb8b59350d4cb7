// The user's Downloads folder: XDG_DOWNLOAD_DIR of the user's user-dirs.dirs, else Downloads in
// the home folder. Reads one small file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/result.h"
#include "download/downloads.h"

namespace orvanta {

// Nothing when no home folder can be found (HOME unset or empty and no user-database entry).
std::optional<std::filesystem::path> downloads_folder(const EnvLookup& env,
                                                      const UserHomeLookup& user_home);

// XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file: "$HOME/…" or an absolute path, in
// double quotes. Nothing when it is missing or in any other form.
std::optional<std::filesystem::path> user_dirs_download(std::string_view text,
                                                        const std::filesystem::path& home);

// Makes the Downloads folder when it is missing, parents included, 0755 under the umask (as a
// browser or xdg-user-dirs-update would): a fresh home often has none. The refusal names the
// folder and the reason in words: "Couldn't make your Downloads folder (/home/…/Downloads):
// permission denied".
Status ensure_downloads_folder(const std::filesystem::path& folder);

}  // namespace orvanta
