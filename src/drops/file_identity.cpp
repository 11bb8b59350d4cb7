/*
 * Pins a dropped path to the file seen at walk time. read_identity records that file with lstat.
 * DroppedFileReader::open reopens the path without following a final link and compares the open
 * descriptor's identity with the record. read_exact and check_unchanged then work only on that
 * descriptor, so a later swap of the path changes nothing read. open_dropped wraps the outcome in
 * a shared, default-constructible value.
 */
#include "drops/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_words.h"

namespace orvanta {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string system_error(int code) {
  return errno_words(code);
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)};
}

Result<FileIdentity> read_identity(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link is refused below as not a regular file.
  if (::lstat(path.c_str(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return identity_of(st);
}

std::expected<DroppedFileReader, DroppedFileReader::OpenFailure> DroppedFileReader::open(
    const std::string& path, const FileIdentity& expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    // A symbolic link now stands where the file was.
    if (code == ELOOP)
      return std::unexpected(OpenFailure{OpenError::changed, std::string(kFileChanged)});
    return std::unexpected(OpenFailure{OpenError::unreadable, system_error(code)});
  }
  // The reader owns the descriptor from here on, so its destructor closes it on each failing
  // return below.
  DroppedFileReader reader(fd, expected);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(OpenFailure{OpenError::unreadable, system_error(errno)});
  }
  // O_NONBLOCK kept a FIFO put in its place from blocking the open; a regular file ignores it.
  if (!S_ISREG(st.st_mode) || identity_of(st) != expected) {
    return std::unexpected(OpenFailure{OpenError::changed, std::string(kFileChanged)});
  }
  return reader;
}

DroppedFileReader::DroppedFileReader(DroppedFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), expected_(other.expected_) {}

DroppedFileReader& DroppedFileReader::operator=(DroppedFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    expected_ = other.expected_;
  }
  return *this;
}

DroppedFileReader::~DroppedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status DroppedFileReader::read_exact(std::uint64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from done. It never moves a
  // file offset, so calls at different offsets do not disturb each other.
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) return fail("the file ended early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status DroppedFileReader::check_unchanged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(system_error(errno));
  if (identity_of(st) != expected_) return fail(std::string(kFileChanged));
  return {};
}

OpenedDrop open_dropped(const std::string& path, const FileIdentity& expected) {
  OpenedDrop out;
  auto opened = DroppedFileReader::open(path, expected);
  if (opened) {
    out.reader = std::make_shared<DroppedFileReader>(std::move(*opened));
  } else {
    out.failure = opened.error();
  }
  return out;
}

}  // namespace orvanta
