// The application's folders (XDG on Linux, each followed by the identifier), the private
// folders made in them, and the download staging folder with its start-up sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/disk_encryption.h"
#include "base/env.h"
#include "base/result.h"

namespace orvanta {

inline constexpr std::string_view kAppIdentifier = "com.orvanta.desktop";

// The four application folders. Nothing is created here.
struct AppDirs {
  std::filesystem::path cache;   // $XDG_CACHE_HOME or ~/.cache, + identifier
  std::filesystem::path data;    // $XDG_DATA_HOME or ~/.local/share, + identifier
  std::filesystem::path config;  // $XDG_CONFIG_HOME or ~/.config, + identifier
  std::filesystem::path log;     // $XDG_STATE_HOME or ~/.local/state, + identifier
};

// Relative XDG values are ignored, as the XDG rules say. Fails without HOME when an XDG value
// is needed.
Result<AppDirs> app_dirs(const EnvLookup& env);

// Creates the folder with any missing parents and sets its mode to 0700, also when it existed.
Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder);

struct DataDirs {
  std::filesystem::path downloads;                          // downloads.noindex
  DiskEncryption filevault = DiskEncryption::undetermined;  // of the downloads folder's disk
};

// Deletes every file directly in folder whose extension is exactly "part"; failures are
// ignored and unreadable entries skipped. Returns how many were deleted, or the error of
// listing the folder.
Result<std::size_t> sweep_partial_downloads(const std::filesystem::path& folder);

// downloads.noindex in the cache folder: made private, swept, logged.
Result<std::filesystem::path> prepare_downloads_folder(const std::filesystem::path& cache_folder);

}  // namespace orvanta
