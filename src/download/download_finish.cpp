/*
 * Delivers a finished staging file to one of three places, chosen in finish_download from the
 * request. A look goes into a new preview folder handed to the previewer. An open becomes a
 * working copy plus a record file in a new session folder. Anything else is saved into Downloads.
 * All three go through move_into_folder, which hard-links the staging file to the first free
 * candidate name, falls back to a synced private copy where linking can't work, and then unlinks
 * the source. Each path ends the job through finish_done or finish_error, and the save and open
 * paths also set the quarantine attribute.
 */
#include "download/download_finish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/errno_words.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/xattr.h"
#include "download/staging_file.h"
#include "opens/session_meta.h"
#include "opens/sessions.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kQuarantineAttribute = "com.apple.quarantine";

// Filesystems that cannot hard-link the staging file here: another volume, or none at all
// (vfat and exFAT answer EPERM, FUSE and NFS ENOTSUP, a full link count EMLINK).
bool needs_copy(int error) {
  // EEXIST is deliberately absent: it means the name is taken, and the caller moves on to the next
  // candidate instead of copying.
  return error == EXDEV || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
         error == EMLINK;
}

// Returns 0 once from exists under to, or -1 with errno set. EEXIST from either the link or the
// non-replacing rename passes through, so move_into_folder tries the next candidate name.
int link_or_rename_new(const char* from, const char* to) {
  if (::link(from, to) == 0) return 0;
  if (errno == EEXIST || !needs_copy(errno)) return -1;
  // No hard links in the folder either: a rename that never replaces.
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// A private copy of the source in the folder, under a hidden name of its own.
class TempCopy {
 public:
  // Until landed() is called, destruction unlinks the temporary file, so a failed make or an early
  // return from move_into_folder leaves nothing behind in the folder.
  ~TempCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status make(const fs::path& source, const fs::path& folder, const MoveSystem& system) {
    path_ = folder / (".orvanta-" + new_id() + ".part");
    // O_EXCL with a fresh id never opens or truncates an existing file, O_NOFOLLOW refuses a
    // symlink at that name, and mode 0600 keeps the copy readable by its owner only.
    UniqueFd out(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
      const int error = errno;
      // Clearing the path keeps the destructor from unlinking a file this object did not create.
      path_.clear();
      return fail(errno_words(error));
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(errno_words(errno));
    Status copied =
        system.copy ? system.copy(in.get(), out.get()) : copy_file_bytes(in.get(), out.get());
    if (!copied) return copied;
    // The bytes are synced, and the close result is checked, before the copy is linked. A write
    // error that shows up only at fsync or close then fails the move instead of landing a short
    // file.
    if (::fsync(out.get()) != 0) return fail(errno_words(errno));
    if (::close(out.release()) != 0) return fail(errno_words(errno));
    return {};
  }
  const fs::path& path() const { return path_; }
  // The copy has a name of its own now (or was renamed away).
  void landed() {
    ::unlink(path_.c_str());  // after a link; a rename took the name away already
    path_.clear();
  }

 private:
  fs::path path_;
};

// Accepts exactly 64 hex digits in either case and returns them lower-cased. Any other length, or
// a non-hex character, gives an empty string, which place_working_copy treats as no server digest.
std::string lower_hex_or_empty(std::string_view text) {
  if (text.size() != 64) return {};
  std::string out = ascii_lower(text);
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return out;
}

void finish_error(DownloadJob& job, std::string message) {
  job.update([&](DownloadStatus& s) {
    s.state = "error";
    s.error = std::move(message);
  });
}

void finish_done(DownloadJob& job, const FinishInput& in, std::string file_name,
                 std::optional<std::string> open_id = std::nullopt) {
  job.update([&](DownloadStatus& s) {
    s.state = "done";
    s.mode = in.how;
    s.file_name = std::move(file_name);
    s.sha256 = in.file.sha256;
    s.verified = in.file.verified;
    s.open_id = std::move(open_id);
  });
}

void warn_moved(const FinishInput& in, const Moved& moved) {
  if (moved.warning) {
    log::warn(log::Target::download, "download {}: delivered, but the staging file stays: {}",
              in.id, *moved.warning);
  }
}

// Reports the name the file actually landed under, such as "report (2).pdf". When that name is not
// valid UTF-8, the safe request name is reported instead.
std::string delivered_name(const fs::path& path, const std::string& safe_name) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) ? name : safe_name;
}

void finish_save(const DownloadContext& ctx, DownloadJob& job, const FinishInput& in,
                 const MoveSystem& system) {
  auto moved = move_into_folder(in.staging, ctx.downloads_folder, in.safe_name, system);
  if (!moved) {
    log::warn(log::Target::download, "download {}: could not save into Downloads: {}", in.id,
              moved.error());
    if (ctx.notify) ctx.notify("Download failed", "It couldn't be saved.");
    finish_error(job, "Couldn't save into Downloads: " + moved.error());
    return;
  }
  warn_moved(in, *moved);
  set_quarantine(moved->path, *ctx.clock);
  log::info(log::Target::download, "download {}: saved via {} path", in.id, in.how);
  if (ctx.notify) ctx.notify("Download finished", "It's in your Downloads folder.");
  finish_done(job, in, delivered_name(moved->path, in.safe_name));
}

// Steps after the folder exists; their failure gives the system's text.
Result<std::string> place_working_copy(const DownloadContext& ctx, const FinishInput& in,
                                       const fs::path& folder, const std::string& user,
                                       const MoveSystem& system) {
  // mkdir's mode is reduced by the umask, so the folder is set to 0700 explicitly before anything
  // goes in. The placed file gets 0600 the same way.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errno_words(errno));
  auto moved = move_into_folder(in.staging, folder, in.safe_name, system);
  if (!moved) return fail(moved.error());
  warn_moved(in, *moved);
  if (::chmod(moved->path.c_str(), 0600) != 0) return fail(errno_words(errno));
  set_quarantine(moved->path, *ctx.clock);
  struct stat st {};
  // Size and modification time are read back from the placed file, so the record describes the
  // copy on disk.
  if (::stat(moved->path.c_str(), &st) != 0) return fail(errno_words(errno));
  const std::string server = lower_hex_or_empty(in.request->base_sha256);
  Meta meta;
  meta.node_id = in.request->node_id;
  meta.name = delivered_name(moved->path, in.safe_name);
  meta.sha256 = ascii_lower(in.file.sha256);
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.opened_at = ctx.clock->unix_now();
  meta.mtime_ns = system_time_ns(st.st_mtim);
  // Without a valid server digest, the downloaded file's own digest stands in the record as the
  // server's.
  meta.server_sha256 = server.empty() ? meta.sha256 : server;
  meta.user = user;
  if (auto written = write_record_file(folder, meta); !written) return fail(written.error());
  return meta.name;
}

void finish_open(const DownloadContext& ctx, DownloadJob& job, const FinishInput& in,
                 const MoveSystem& system) {
  const auto failed = [&](const std::string& message) {
    log::warn(log::Target::download, "download {}: open failed: {}", in.id, message);
    finish_error(job, message);
  };
  const std::optional<std::string> user =
      ctx.sessions ? ctx.sessions->signed_in_user() : std::nullopt;
  // An empty user name is refused like a missing one, since the record stores it.
  if (!user || user->empty()) return failed("Sign in again to open files.");
  const std::string session_id = new_id();
  const fs::path folder = ctx.sessions->root() / session_id;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return failed("can't make the session folder: " + errno_words(errno));
  }
  auto placed = place_working_copy(ctx, in, folder, *user, system);
  // Everything placed so far lives only inside the new folder, so removing the folder whole undoes
  // a partial placement. Removal errors are ignored so that the original message is the one
  // reported.
  if (!placed) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return failed(placed.error());
  }
  if (auto error = ctx.sessions->show_open_copy(session_id)) {
    // Once shown to the session layer, the folder is handed back through close_session rather than
    // removed directly.
    ctx.sessions->close_session(session_id, true);
    return failed("Couldn't open it: " + *error);
  }
  log::info(log::Target::download, "download {}: opened via {} path (session {})", in.id, in.how,
            session_id);
  finish_done(job, in, in.safe_name, session_id);
}

void finish_look(const DownloadContext& ctx, DownloadJob& job, const FinishInput& in,
                 const MoveSystem& system) {
  const auto failed = [&](const std::string& message) {
    log::warn(log::Target::download, "download {}: preview failed: {}", in.id, message);
    finish_error(job, "Couldn't show the preview: " + message);
  };
  if (!ctx.looks) return failed("previews aren't available");
  const fs::path folder = ctx.looks->folder() / new_id();
  // This failure comes before the guard exists, so there is no folder to clean up.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return failed("can't make the preview folder: " + errno_words(errno));
  }
  auto guard = std::make_shared<PreviewCopyGuard>(folder);
  // From here every early return drops the guard while it is still held locally, which removes the
  // folder.
  if (::chmod(folder.c_str(), 0700) != 0) return failed(errno_words(errno));
  auto moved = move_into_folder(in.staging, folder, in.safe_name, system);
  if (!moved) return failed(moved.error());
  warn_moved(in, *moved);
  if (::chmod(moved->path.c_str(), 0600) != 0) return failed(errno_words(errno));
  const std::string title = delivered_name(moved->path, in.safe_name);
  // The guard goes to the preview; if the preview refuses, dropping ours removes the folder.
  Status shown = ctx.looks->preview(moved->path, title, std::move(guard));
  if (!shown) return failed(shown.error());
  log::info(log::Target::download, "download {}: shown in Preview via {} path", in.id, in.how);
  finish_done(job, in, in.safe_name);
}

}  // namespace

std::string candidate_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  if (stem.empty()) stem = "download";
  if (!has_ext) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, name.substr(dot + 1));
}

// Tries copy_file_range in 1 MiB steps first. Because it advances both descriptors' offsets, the
// plain read/write loop continues from wherever it stopped when the kernel reports an unsupported
// case. A return of 0 from either path means the end of input.
Status copy_file_bytes(int in, int out) {
  bool ranged = true;
  for (;;) {
    if (ranged) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return fail(errno_words(errno));
      }
      ranged = false;  // no offsets moved: go on with plain reads
    }
    std::array<char, 8192> buffer;
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_words(errno));
    if (got == 0) return {};
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      const ssize_t put = ::write(out, p, left);
      if (put < 0 && errno == EINTR) continue;
      // A write that returns 0 is treated as a failure rather than retried, so the loop cannot
      // spin without progress.
      if (put <= 0) return fail(put < 0 ? errno_words(errno) : "failed to write whole buffer");
      p += put;
      left -= static_cast<std::size_t>(put);
    }
  }
}

// Example: for "a.txt" when a.txt exists, n=0 gets EEXIST and n=1 links "a (1).txt". If the first
// link fails with EXDEV instead, one temporary copy is made. That same copy is then offered under
// each later candidate, and the source is no longer linked.
Result<Moved> move_into_folder(const fs::path& source, const fs::path& folder,
                               std::string_view name, const MoveSystem& system) {
  const auto link_source = [&](const char* to) {
    return system.link_source ? system.link_source(source.c_str(), to) : ::link(source.c_str(), to);
  };
  std::optional<TempCopy> temp;
  std::optional<fs::path> landed;
  for (unsigned n = 0; n < kMaxNameTries && !landed; ++n) {
    const fs::path candidate = folder / candidate_file_name(name, n);
    if (!temp) {
      if (link_source(candidate.c_str()) == 0) {
        landed = candidate;
        break;
      }
      const int error = errno;
      if (error == EEXIST) continue;
      if (!needs_copy(error)) return fail(errno_words(error));
      temp.emplace();
      if (Status made = temp->make(source, folder, system); !made) return fail(made.error());
    }
    if (link_or_rename_new(temp->path().c_str(), candidate.c_str()) == 0) {
      temp->landed();
      landed = candidate;
      break;
    }
    if (errno != EEXIST) return fail(errno_words(errno));
  }
  // After kMaxNameTries taken names the move fails, and any temporary copy is unlinked by its
  // destructor.
  if (!landed) return fail("no free file name");
  Moved moved{std::move(*landed), std::nullopt};
  // The file has already landed, so failing to remove the source only produces a warning. ENOENT
  // means the source is already gone.
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) moved.warning = errno_words(errno);
  return moved;
}

// Example: unix_now 255 gives "0081;000000ff;Orvanta;". Values needing more than eight hex digits
// simply grow longer.
std::string quarantine_value(std::uint64_t unix_now) {
  return fmt::format("0081;{:08x};Orvanta;", unix_now);
}

void set_quarantine(const fs::path& path, const Clock& clock) {
  // A filesystem path can hold a NUL, which a C-string attribute call would cut short, so such a
  // path gets no attribute.
  if (path.native().find('\0') != std::string::npos) return;
  if (auto set = set_user_attribute(path, kQuarantineAttribute, quarantine_value(clock.unix_now()));
      !set) {
    log::warn(log::Target::download, "could not set the quarantine attribute: {}", set.error());
  }
}

void finish_download(const DownloadContext& ctx, DownloadJob& job, const FinishInput& in,
                     const MoveSystem& system) {
  job.update([](DownloadStatus& s) { s.stage = "save"; });
  const auto deliver = [&] {
    // A folder request is always saved, even when look or open is also set. Look wins over open,
    // and a null request also saves.
    if (in.request != nullptr && in.request->look && !in.request->folder) {
      finish_look(ctx, job, in, system);
    } else if (in.request != nullptr && in.request->open && !in.request->folder) {
      finish_open(ctx, job, in, system);
    } else {
      finish_save(ctx, job, in, system);
    }
  };
  if (!ctx.account) return deliver();
  // The file goes only to the sign-in that asked for it: a sign-out waits for a delivery under
  // way, and one that came first leaves nothing to deliver.
  if (ctx.account->commit(job.ticket, deliver)) return;
  // commit returned false: the job's sign-in has ended, so the staging file is removed here and
  // the job ends as cancelled with signed_out set.
  remove_staging_file(in.staging);
  job.signed_out.store(true);
  end_cancelled(job, in.id);
}

}  // namespace orvanta
