// The orvanta-fake-service program: its two lines on standard output, its CA file, and a
// clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_service/test_client.h"
#include "fakes/temp_dir.h"

extern char** environ;

namespace orvanta::testing {
namespace {

// Reads one line (without its newline) from fd; empty at end of file.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(FakeServiceCommandLine, PrintsItsAddressesAndStopsOnSigterm) {
  TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string state = dir.path().string();
  std::vector<std::string> args = {ORVANTA_FAKE_SERVICE_BIN, "--port", "0", "--state-dir", state};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  const std::string service_line = read_line(out[0]);
  const std::string storage_line = read_line(out[0]);
  const std::string prefix = "service https://files.orvanta.test:";
  ASSERT_TRUE(service_line.starts_with(prefix)) << service_line;
  ASSERT_TRUE(storage_line.starts_with("storage ")) << storage_line;
  const int port = std::stoi(service_line.substr(prefix.size()));
  const int storage_port = std::stoi(storage_line.substr(8));
  EXPECT_GT(port, 0);
  EXPECT_GT(storage_port, 0);
  EXPECT_NE(port, storage_port);

  const FakeEndpoints where{"files.orvanta.test", static_cast<std::uint16_t>(port),
                            static_cast<std::uint16_t>(storage_port), dir.path() / "ca.pem"};
  ClientReply me =
      fetch(where, {.url = "https://files.orvanta.test:" + std::to_string(port) + "/api/me"});
  EXPECT_EQ(me.error, "");
  EXPECT_EQ(me.status, 401);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_line(out[0]), "");  // nothing more was printed
  ::close(out[0]);
}

}  // namespace
}  // namespace orvanta::testing
