/*
 * Converts an office document to PDF by running soffice headless, inside a bubblewrap sandbox with
 * no network when bubblewrap works on this machine. find looks up soffice on PATH and probes the
 * sandbox once. to_pdf rewrites the private profile's settings before each run, spawns the
 * converter under a time limit, and then checks for the PDF it should have left in the output
 * folder. Each child runs in its own process group, so the whole group can be killed on timeout
 * and again after exit.
 */
#include "platform/linux/soffice_converter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/data_dirs.h"
#include "base/log.h"
#include "base/private_file.h"

// posix_spawn takes this so the child inherits the current environment.
extern char** environ;

namespace orvanta::platform::linux_shell {

namespace fs = std::filesystem;

namespace {

// Highest macro security, macros off, no update checks, no recent-documents list.
constexpr std::string_view kProfileSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/History"><prop oor:name="PickListSize" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Jobs/Jobs/org.openoffice.Office.Jobs:Job['UpdateCheck']/Arguments"><prop oor:name="AutoCheckEnabled" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";

// Scans PATH's colon-separated directories in order and returns the first executable match; when
// PATH is unset it falls back to /usr/bin:/bin. Empty entries are skipped rather than read as the
// current directory, so "/a::/b" tries /a/name, then /b/name.
std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // With no colon left this was the last entry, so rest empties and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs argv in a process group of its own with no input and no output, killing the group
// when it outlives the limit. The exit status, or an error.
Result<int> run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group id of 0 makes the child's pid its group id, so -pid later names the child and all its
  // helpers.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a full path, as on_path returns. It
  // reports failure as its return value, not through errno, hence strerror(spawned).
  const int spawned = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0)
    return fail(std::string("can't start the converter: ") + std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 50 ms instead of blocking so the deadline can be checked; waitpid returning 0
  // means the child is still running, and EINTR just retries.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail("lost the converter process");
    // On timeout the group is killed and the child reaped, so no zombie is left.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail("the converter took too long");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);  // helpers it left behind
  // A death by signal counts as a crash; a normal exit code is returned for the caller to judge.
  if (!WIFEXITED(status)) return fail("the converter crashed");
  return WEXITSTATUS(status);
}

// Gives bwrap's path only when a trial run of /bin/true with the network unshared exits 0 within
// 10 s; otherwise conversions run unsandboxed.
std::optional<std::string> network_sandbox() {
  std::optional<std::string> bwrap = on_path("bwrap");
  if (!bwrap) return std::nullopt;
  // Some machines forbid the namespaces bubblewrap needs; try once.
  auto probe = run({*bwrap, "--unshare-net", "--die-with-parent", "--ro-bind", "/", "/", "--dev",
                    "/dev", "--proc", "/proc", "--", "/bin/true"},
                   std::chrono::seconds(10));
  if (!probe || *probe != 0) return std::nullopt;
  return bwrap;
}

std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      url += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace

// Returns null only when soffice is not on PATH; a missing sandbox is just logged.
std::unique_ptr<SofficeConverter> SofficeConverter::find(fs::path profile,
                                                         std::chrono::seconds limit) {
  std::optional<std::string> soffice = on_path("soffice");
  if (!soffice) return nullptr;
  std::optional<std::string> bwrap = network_sandbox();
  if (!bwrap)
    log::info(log::Target::quicklook, "preview: office conversions run without a network sandbox");
  return std::unique_ptr<SofficeConverter>(
      new SofficeConverter(std::move(*soffice), std::move(bwrap), std::move(profile), limit));
}

Status SofficeConverter::prepare_profile() {
  auto folder = ensure_private_folder(profile_);
  if (!folder) return fail(folder.error());
  const fs::path user = profile_ / "user";
  // EEXIST is accepted so later runs reuse the same folder.
  if (::mkdir(user.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("can't make the converter's profile: " + std::string(std::strerror(errno)));
  }
  // Written before every run, so the document's own settings never loosen it.
  Result<UniqueFd> settings =
      open_private_file(user / "registrymodifications.xcu", O_TRUNC, "converter's settings");
  const std::string_view text = kProfileSettings;
  // A failed open or a short write both count as failure.
  if (!settings ||
      ::write(settings->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return fail("can't write the converter's settings");
  }
  return {};
}

Result<fs::path> SofficeConverter::to_pdf(const fs::path& document, const fs::path& out_folder) {
  if (Status ready = prepare_profile(); !ready) return fail(ready.error());
  const fs::path source = fs::absolute(document);
  const fs::path out = fs::absolute(out_folder);
  std::vector<std::string> args;
  // The whole root is bound writable so the converter can reach the output folder and the profile,
  // while --unshare-net cuts it off from the network; the soffice command follows "--".
  if (bwrap_) {
    args = {*bwrap_,
            "--unshare-net",
            "--die-with-parent",
            "--bind",
            "/",
            "/",
            "--dev",
            "/dev",
            "--proc",
            "/proc",
            "--"};
  }
  const std::vector<std::string> office = {
      soffice_,       "--headless",
      "--invisible",  "--norestore",
      "--nologo",     "--nolockcheck",
      "--nodefault",  "-env:UserInstallation=" + file_url(fs::absolute(profile_)),
      "--convert-to", "pdf",
      "--outdir",     out.string(),
      source.string()};
  args.insert(args.end(), office.begin(), office.end());
  auto status = run(args, limit_);
  if (!status) return fail(status.error());
  // soffice names its output after the source, so /x/report.docx is expected as out/report.pdf.
  // The error_code keeps is_regular_file from throwing, and a nonzero exit or a missing file both
  // fail.
  const fs::path pdf = out / source.filename().replace_extension(".pdf");
  std::error_code error;
  if (*status != 0 || !fs::is_regular_file(pdf, error)) {
    return fail("the converter couldn't read the document");
  }
  return pdf;
}

}  // namespace orvanta::platform::linux_shell
