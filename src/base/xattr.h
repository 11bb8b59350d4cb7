// Extended attributes in the user namespace, the only one Linux lets an unprivileged program
// write: the download quarantine mark and the backup exclusion. Any thread (blocking).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace orvanta {

// Sets "user." + name on the path (symbolic links followed) to value; the system's error text
// on failure (tmpfs and vfat refuse user attributes).
Status set_user_attribute(const std::filesystem::path& path, std::string_view name,
                          std::string_view value);

}  // namespace orvanta
