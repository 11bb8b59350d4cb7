// The private file a download is written into before it is handed on: created exclusively with
// mode 0600 (an existing file is never reused or followed), written at its end, synced to the
// disk before it is handed on. One user at a time (the blocking pool, one job after another).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace orvanta {

class StagingFile {
 public:
  // Fails with the system's text when the file exists or cannot be made.
  static Result<StagingFile> create(const std::filesystem::path& path);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  Status write(std::span<const unsigned char> bytes);
  Status write(std::string_view bytes);
  // Writes the parts one after the other, in as few calls as the system allows.
  Status write(std::span<const std::span<const unsigned char>> parts);
  // Flushes to the disk (fsync) and closes; the file stays.
  Status sync_and_close();
  std::uint64_t written() const { return written_; }

 private:
  explicit StagingFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Removes the file, ignoring failure (a missing file included).
void remove_staging_file(const std::filesystem::path& path) noexcept;

}  // namespace orvanta
