#include "cache/disk_cache.h"

#include "base/data_dirs.h"

namespace orvanta {

Result<std::shared_ptr<DiskCache>> open_disk_cache(const std::filesystem::path& cache_folder,
                                                   std::string base_text) {
  auto folder = ensure_private_folder(cache_folder / "listings.noindex");
  if (!folder) return fail(folder.error());
  return std::make_shared<DiskCache>(*folder, std::move(base_text));
}

}  // namespace orvanta
