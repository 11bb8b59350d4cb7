/*
 * Opens a file for writing as its owner's alone: a symbolic link in its place is removed, the open
 * refuses links and blocking, and the descriptor is checked to be a regular file with mode 0600.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"

namespace orvanta {

Result<UniqueFd> open_private_file(const std::filesystem::path& file, int flags,
                                   std::string_view what) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // ENOENT means the link vanished after lstat, which leaves the same end.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(std::string("can't remove the link in place of the ") + std::string(what) + ": " +
                  std::strerror(errno));
    }
    log::warn(log::Target::root, "removed a symbolic link in place of the {}: {}", what,
              file.string());
  }
  // O_NONBLOCK: a FIFO planted there fails the open (or the check below) instead of hanging.
  UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600));
  if (!fd) return fail(std::string(std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // The mode passed to open applies only when the file is created, so a reused file with other
  // bits is changed here.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  return fd;
}

}  // namespace orvanta
