#include "download/staging_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errno_words.h"

namespace orvanta {

// Failures are told in errno_words: the person reads them in the transfer line.

Result<StagingFile> StagingFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_words(errno));
  return StagingFile(fd);
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      direct_bytes_(other.direct_bytes_),
      direct_(other.direct_),
      direct_refused_(other.direct_refused_) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    written_ = other.written_;
    direct_bytes_ = other.direct_bytes_;
    direct_ = other.direct_;
    direct_refused_ = other.direct_refused_;
  }
  return *this;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status StagingFile::write(std::span<const unsigned char> bytes) {
  const std::span<const unsigned char> parts[] = {bytes};
  return write(std::span<const std::span<const unsigned char>>(parts));
}

namespace {

bool aligned_at(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % StagingFile::kDirectAlign == 0;
}

}  // namespace

Status StagingFile::write(std::span<const std::span<const unsigned char>> parts) {
  if (fd_ < 0) return fail("the file is closed");
  // The leading whole blocks go straight to the disk; from the first part that is not whole
  // blocks on, the rest goes through the page cache (its place in the file is no longer one).
  std::vector<iovec> direct;
  std::vector<iovec> cached;
  bool whole = !direct_refused_ && written_ % kDirectAlign == 0;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    auto* data = const_cast<unsigned char*>(part.data());
    if (whole && aligned_at(data)) {
      const std::size_t blocks = part.size() / kDirectAlign * kDirectAlign;
      if (blocks > 0) direct.push_back({data, blocks});
      if (blocks == part.size()) continue;
      cached.push_back({data + blocks, part.size() - blocks});
    } else {
      cached.push_back({data, part.size()});
    }
    whole = false;
  }
  if (!direct.empty()) {
    if (Status s = write_run(direct, true); !s) return s;
  }
  if (cached.empty()) return {};
  const std::uint64_t start = written_;
  if (Status s = write_run(cached, false); !s) return s;
  // The disk starts on these bytes now, while the download goes on, so the sync before the
  // hand-over waits for the last ones only. A hint: the sync reports any failure.
  if (written_ > start) {
    (void)::sync_file_range(fd_, static_cast<off_t>(start), static_cast<off_t>(written_ - start),
                            SYNC_FILE_RANGE_WRITE);
  }
  return {};
}

bool StagingFile::set_direct(bool on) {
  if (direct_ == on) return true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    return false;
  }
  direct_ = on;
  return true;
}

Status StagingFile::write_run(std::span<iovec> left, bool direct) {
  if (direct && !set_direct(true)) {
    direct_refused_ = true;  // a file system without direct writes
    direct = false;
  }
  if (!direct && !set_direct(false)) return fail(errno_words(errno));
  const std::size_t most = static_cast<std::size_t>(IOV_MAX);
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min(most, left.size() - first));
    ssize_t n = ::writev(fd_, left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A disk whose blocks are larger than the alignment, or a file system that takes the
      // flag but not the write: the same bytes through the page cache.
      if (direct && errno == EINVAL) {
        direct_refused_ = true;
        direct = false;
        if (!set_direct(false)) return fail(errno_words(errno));
        continue;
      }
      return fail(errno_words(errno));
    }
    written_ += static_cast<std::uint64_t>(n);
    if (direct) direct_bytes_ += static_cast<std::uint64_t>(n);
    // Past the parts written whole, into the one written in part.
    std::size_t taken_all = static_cast<std::size_t>(n);
    while (n > 0 && first < left.size()) {
      iovec& part = left[first];
      const std::size_t taken = std::min(static_cast<std::size_t>(n), part.iov_len);
      part.iov_base = static_cast<unsigned char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      n -= static_cast<ssize_t>(taken);
      if (part.iov_len == 0) ++first;
    }
    // A short direct write that stopped inside a block leaves the rest unaligned.
    if (direct && taken_all % kDirectAlign != 0) {
      direct = false;
      if (!set_direct(false)) return fail(errno_words(errno));
    }
  }
  return {};
}

Status StagingFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Status StagingFile::sync_and_close() {
  if (fd_ < 0) return fail("the file is closed");
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_words(error));
  }
  if (::close(fd) != 0) return fail(errno_words(errno));
  return {};
}

Result<StagingFlush> StagingFile::flush() const {
  if (fd_ < 0) return fail("the file is closed");
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errno_words(errno));
  return StagingFlush(fd);
}

StagingFlush::StagingFlush(StagingFlush&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StagingFlush& StagingFlush::operator=(StagingFlush&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagingFlush::~StagingFlush() {
  if (fd_ >= 0) ::close(fd_);
}

Status StagingFlush::run() {
  if (fd_ < 0) return fail("the file is closed");
  const int fd = std::exchange(fd_, -1);
  const int synced = ::fdatasync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail(errno_words(error));
  return {};
}

void remove_staging_file(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace orvanta
