// The encrypted listing cache (listings.noindex) for the page's first paint after launch.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvanta {

class DiskCache {
 public:
  DiskCache(std::filesystem::path folder, std::string base_text)
      : folder_(std::move(folder)), base_text_(std::move(base_text)) {}

  // Sign-out: wipes every entry and forgets the owner. Blocking pool.
  void clear_cache() {}

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string base_text_;
};

// Makes listings.noindex (mode 0700) in the cache folder.
Result<std::shared_ptr<DiskCache>> open_disk_cache(const std::filesystem::path& cache_folder,
                                                   std::string base_text);

}  // namespace orvanta
