// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>

namespace orvanta::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parents.
void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);
// The permission bits (07777) of a path; 0 when it cannot be read.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace orvanta::testing
