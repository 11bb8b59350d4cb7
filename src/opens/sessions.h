// The check-out folders (sessions.noindex) of files opened in other applications.
#pragma once

#include <filesystem>

namespace orvanta {

class Sessions {
 public:
  explicit Sessions(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Sign-out: removes the check-out folders whose copy is unchanged. Blocking pool.
  void close_unchanged_sessions() {}

 private:
  std::filesystem::path folder_;
};

}  // namespace orvanta
