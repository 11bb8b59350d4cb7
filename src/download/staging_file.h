// The private file a download is written into before it is handed on: created exclusively with
// mode 0600 (an existing file is never reused or followed), written at its end, synced to the
// disk before it is handed on. One user at a time (the blocking pool, one job after another).
//
// Bytes whose memory, length and place in the file are all whole disk blocks (a fragment block
// of the download's pool) go straight from that memory to the disk, past the page cache: the
// kernel neither copies them nor keeps a dirty cache of the whole download for the final sync
// to write. Everything else (a reply body, a file's last partial block, a file system that
// refuses direct writes) goes through the page cache as usual.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace orvanta {

// A flush to the disk of what was written so far (fdatasync), run on another thread while the
// writes go on, so that the final sync waits for the last bytes only. It holds a descriptor of
// its own, so it may outlive the file; its failure must reach whoever syncs the file (the two
// share one open file, so the final sync would not see a failure this one took).
class StagingFlush {
 public:
  StagingFlush() = default;
  StagingFlush(StagingFlush&& other) noexcept;
  StagingFlush& operator=(StagingFlush&& other) noexcept;
  StagingFlush(const StagingFlush&) = delete;
  StagingFlush& operator=(const StagingFlush&) = delete;
  ~StagingFlush();
  Status run();

 private:
  friend class StagingFile;
  explicit StagingFlush(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class StagingFile {
 public:
  // The alignment of memory, length and offset that direct writes need (a page: the largest
  // logical block of common disks).
  static constexpr std::size_t kDirectAlign = 4096;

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
  // A flush of the bytes written so far for another thread to run; fails when the system has no
  // descriptor to spare.
  Result<StagingFlush> flush() const;
  // Flushes to the disk (fsync) and closes; the file stays.
  Status sync_and_close();
  std::uint64_t written() const { return written_; }
  // Bytes that went to the disk past the page cache.
  std::uint64_t written_direct() const { return direct_bytes_; }

 private:
  explicit StagingFile(int fd) : fd_(fd) {}
  // Writes every byte of the parts at the file's end, straight to the disk when direct.
  Status write_run(std::span<iovec> parts, bool direct);
  // Sets or clears O_DIRECT; false when the file system refuses it.
  bool set_direct(bool on);
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t direct_bytes_ = 0;
  bool direct_ = false;          // O_DIRECT is set on fd_
  bool direct_refused_ = false;  // the file system or the disk refused a direct write
};

// Removes the file, ignoring failure (a missing file included).
void remove_staging_file(const std::filesystem::path& path) noexcept;

}  // namespace orvanta
