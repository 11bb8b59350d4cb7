// Which file a dropped path named when it was walked, and reading that same file later.
//
// A path can be swapped (for a symbolic link or another file) or the file rewritten between the
// drop and the upload. The walk records device, inode, size and the modification and change
// times; a reader opens the path without following a final symbolic link, compares the open
// file with the record, and compares again after its last read, so the bytes it hands out all
// come from the file that was dropped, unchanged. Used by every upload that reads a dropped
// file. Blocking calls: run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct stat;

namespace orvanta {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a reader says when the file is no longer the one that was dropped.
inline constexpr std::string_view kFileChanged =
    "the file changed after it was dropped: drop it again";

FileIdentity identity_of(const struct stat& st);

// The path's own identity, not following a symbolic link. Fails with the system's error text,
// and for anything but a regular file.
Result<FileIdentity> read_identity(const std::string& path);

// One dropped file, open for reading. Move-only; closes its descriptor.
class DroppedFileReader {
 public:
  enum class OpenError { changed, unreadable };
  struct OpenFailure {
    OpenError kind;
    std::string message;  // kFileChanged, or the system's error text
  };

  // Opens path (no final symbolic link followed) and checks that it is the recorded file.
  static std::expected<DroppedFileReader, OpenFailure> open(const std::string& path,
                                                            const FileIdentity& expected);

  DroppedFileReader(DroppedFileReader&& other) noexcept;
  DroppedFileReader& operator=(DroppedFileReader&& other) noexcept;
  DroppedFileReader(const DroppedFileReader&) = delete;
  DroppedFileReader& operator=(const DroppedFileReader&) = delete;
  ~DroppedFileReader();

  // Fills out from offset; a file that ends first is a failure ("the file ended early").
  Status read_exact(std::uint64_t offset, std::span<char> out) const;
  // kFileChanged when the open file no longer matches the record (rewritten, resized, touched).
  Status check_unchanged() const;

 private:
  DroppedFileReader(int fd, FileIdentity expected) : fd_(fd), expected_(expected) {}
  int fd_ = -1;
  FileIdentity expected_;
};

// DroppedFileReader::open as a default-constructible value, so it can come back from the
// blocking pool: reader is set, or failure says why not.
struct OpenedDrop {
  std::shared_ptr<DroppedFileReader> reader;
  DroppedFileReader::OpenFailure failure{DroppedFileReader::OpenError::unreadable, {}};
};
OpenedDrop open_dropped(const std::string& path, const FileIdentity& expected);

}  // namespace orvanta
