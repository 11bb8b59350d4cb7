/*
 * Clears preview copies: the guard removes its folder when destroyed, logging instead of failing,
 * and init_looks wipes any leftover folder before handing it to ensure_private_folder.
 */
#include "quicklook/looks.h"

#include <system_error>

#include "base/data_dirs.h"
#include "base/log.h"

namespace orvanta {

namespace fs = std::filesystem;

PreviewCopyGuard::~PreviewCopyGuard() {
  std::error_code error;
  fs::remove_all(folder_, error);
  if (error) {
    log::warn(log::Target::quicklook, "preview: couldn't remove the preview copy: {}",
              error.message());
  }
}

Result<fs::path> init_looks(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);  // copies of an earlier run; a failure shows below
  return ensure_private_folder(folder);
}

}  // namespace orvanta
