/*
 * Replaces the running executable with an update package and later re-executes it. install writes
 * the package to a hidden file in the executable's own folder, so the final rename stays on one
 * filesystem and swaps the file in one step. restart execs that same path with argv_, which the
 * constructor builds once.
 */
#include "platform/linux/exec_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ids.h"
#include "base/unique_fd.h"

namespace orvanta::platform::linux_shell {
namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Loops because write may take fewer bytes than asked. EINTR retries the rest, and any other error
// stops with errno's text.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("couldn't write the new program"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Marks every descriptor above 2 close-on-exec; a failed exec leaves the process working.
void cloexec_above_stderr() noexcept {
#ifdef SYS_close_range
  // close_range with CLOSE_RANGE_CLOEXEC marks descriptors 3 and above in one call. Where the call
  // is absent or fails, the loop below sets the flag one descriptor at a time, up to the open-file
  // limit, or up to 65536 when sysconf gives none.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

ExecInstaller::ExecInstaller(std::filesystem::path executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {
  // argv_ points into the strings of arguments_, which is const and never resized, so the pointers
  // stay valid for the object's life. arguments_[0] becomes the new program's argv[0].
  for (const std::string& a : arguments_) argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
}

Result<Installer::Outcome> ExecInstaller::install(std::string_view package,
                                                  const std::function<bool()>& may_replace) {
  const std::filesystem::path folder = executable_.parent_path();
  // For example, "/opt/app/orvanta" gives "/opt/app/.orvanta.update-" followed by new_id's text.
  // O_EXCL refuses a name that already exists.
  const std::filesystem::path temporary =
      folder / ("." + executable_.filename().string() + ".update-" + new_id());
  UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return fail(errno_text("couldn't create the new program beside the old one"));
  auto discard = [&temporary](std::string error) -> Result<Outcome> {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(out.get(), package); !written) return discard(written.error());
  if (::fsync(out.get()) != 0) return discard(errno_text("couldn't sync the new program"));
  if (::fchmod(out.get(), 0755) != 0) return discard(errno_text("couldn't make it executable"));
  // Closes the file before the rename, because exec fails with ETXTBSY on a file still open for
  // writing.
  out = UniqueFd();
  // If may_replace now declines, the written copy is removed and the old program kept. This is
  // reported as held, not as an error.
  if (!may_replace()) {
    ::unlink(temporary.c_str());
    return Outcome::held;
  }
  if (::rename(temporary.c_str(), executable_.c_str()) != 0) {
    return discard(errno_text("couldn't replace the program"));
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already put the new program in place, so this failure discards nothing.
  if (!dir || ::fsync(dir.get()) != 0) {
    return fail(errno_text("the program was replaced, but its folder couldn't be synced"));
  }
  return Outcome::installed;
}

Status ExecInstaller::restart() {
  cloexec_above_stderr();
  ::execv(executable_.c_str(), argv_.data());
  // execv returns only on failure. The descriptors stay marked close-on-exec, and the process
  // keeps running.
  return fail(errno_text("couldn't start the new program"));
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  // The kernel's link gives the executable's path regardless of argv[0] or the working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("couldn't find the running program: " + error.message());
  return path;
}

}  // namespace orvanta::platform::linux_shell
