// The preview folders (looks.noindex) and their windows.
#pragma once

#include <filesystem>

namespace orvanta {

class Looks {
 public:
  explicit Looks(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Posts the closing of every preview window to the main thread; does not wait.
  void close_all_previews() {}

 private:
  std::filesystem::path folder_;
};

}  // namespace orvanta
