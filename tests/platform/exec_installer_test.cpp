/*
 * Tests ExecInstaller, first alone and then behind the whole updater. install writes the package,
 * asks may_replace while the old program is still in place, and on consent swaps in the new one,
 * leaving only the target in the folder either way. The second test publishes a signed stub
 * through UpdateRig, lets Updater check and reach the ready phase, then calls its restart.
 * ForkedRestart forks so that the exec replaces a child instead of the test process. The stub
 * writes a report of its pid, its arguments and its open descriptors, and the test compares each
 * with what was passed and kept.
 */
#include "platform/linux/exec_installer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fakes/bounded_wait.h"
#include "fakes/manual_clock.h"
#include "updater/update_rig.h"
#include "updater/updater.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using platform::linux_shell::ExecInstaller;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes and sets mode 0755.
void write_program(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Sorted so comparisons don't depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExecInstaller, HeldInstallLeavesTheOldProgramAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path target = dir / "orvanta-desktop";
  write_program(target, "old");
  ExecInstaller installer(target, {target.string()});
  // may_replace returns false, so the outcome is held: the old bytes stay and no temporary file is
  // left behind.
  const auto held = installer.install("new", [] { return false; });
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, platform::Installer::Outcome::held);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"orvanta-desktop"});

  bool asked_before_rename = false;
  const auto done = installer.install("new", [&] {
    // Reading the target inside the callback proves it is asked while the old program is still in
    // place.
    asked_before_rename = read_file(target) == "old";
    return true;
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(asked_before_rename);
  EXPECT_EQ(read_file(target), "new");
  // The new program gets mode 0755 whatever the temporary file was created with.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"orvanta-desktop"});
}

// Installs for real; restarts in a child just forked, so the exec replaces the child, not the
// test. The child first opens a descriptor without close-on-exec, as a leaky library would.
class ForkedRestart final : public platform::Installer {
 public:
  explicit ForkedRestart(ExecInstaller& real) : real_(real) {}
  Result<Outcome> install(std::string_view package,
                          const std::function<bool()>& may_replace) override {
    return real_.install(package, may_replace);
  }
  // The child opens a descriptor without close-on-exec and calls the real restart; it reaches
  // _exit(127) only if the exec did not replace it. The parent waits and keeps the exit code, -1
  // when the child did not exit normally.
  Status restart() override {
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
      (void)real_.restart();
      ::_exit(127);
    }
    // Kept so the test can match it against the pid the new program reports.
    child = pid;
    int status = 0;
    ::waitpid(pid, &status, 0);
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {};
  }
  pid_t child = 0;
  int exit_code = -1;

 private:
  ExecInstaller& real_;
};

TEST(ExecInstaller, SignedStubIsCheckedInstalledAndExecedInPlace) {
  testing::UpdateRig rig;
  testing::TempDir folder;
  testing::TempDir reports;
  const fs::path target = folder / "orvanta-desktop";
  const fs::path report = reports / "report.txt";
  write_program(target, "#!/bin/false\n");
  // The stub's bytes come from a path the build supplies; an empty read means it was not built.
  const std::string stub = read_file(ORVANTA_UPDATE_STUB_BIN);
  ASSERT_FALSE(stub.empty());
  testing::Published published;
  published.package = stub;
  rig.publish(published);

  // "two words" checks that an argument with a space arrives whole, not split in two.
  const std::vector<std::string> args = {target.string(), report.string(), "two words", "--flag"};
  ExecInstaller real(target, args);
  ForkedRestart installer(real);
  Runtime runtime(2, 2);
  testing::ManualClock clock;  // freed before the run time, with the loop's armed wait
  UpdaterContext context;
  context.client = rig.client();
  context.runtime = &runtime;
  context.timer = &clock;
  context.installer = &installer;
  context.checks.files_moving = [] { return false; };
  context.checks.open_files = [] { return std::size_t{0}; };
  context.feed_base = rig.feed.base();
  context.current_version = "1.0.3";
  // 64 << 20 bytes, i.e. 64 MiB as the package limit.
  context.max_package_bytes = 64ull << 20;
  auto updater = std::make_shared<Updater>(std::move(context));
  // The rig's public key lets the updater check the published package's signature.
  updater->start(rig.signer.public_key());

  testing::get_within(asio::co_spawn(runtime.executor(), updater->check(), asio::use_future),
                      "the update check");
  ASSERT_EQ(updater->state().phase, UpdatePhase::ready);
  const Reply reply = testing::get_within(
      asio::co_spawn(runtime.executor(), updater->restart(), asio::use_future), "the restart");
  EXPECT_EQ(reply.status, 204) << reply.body;
  // 0 comes from the stub itself; 127 would mean the exec failed and the child fell through.
  ASSERT_EQ(installer.exit_code, 0);

  EXPECT_EQ(read_file(target), stub);
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"orvanta-desktop"});
  std::istringstream lines(read_file(report));
  std::vector<std::string> seen_args;
  std::vector<int> fds;
  long pid = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("pid ")) pid = std::stol(line.substr(4));
    if (line.starts_with("arg ")) seen_args.push_back(line.substr(4));
    if (line.starts_with("fd ")) fds.push_back(std::stoi(line.substr(3)));
  }
  // The same pid shows the exec replaced the forked child rather than starting another process.
  EXPECT_EQ(pid, installer.child);  // the same process, now running the new program
  EXPECT_EQ(seen_args, args);
  // Only stdin, stdout and stderr may survive; the descriptor the child opened must have been
  // closed before the exec.
  for (int fd : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the new program";
}

}  // namespace
}  // namespace orvanta
