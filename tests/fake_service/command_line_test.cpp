// The orvanta-fake-service program: its two lines on standard output, its CA file, a clean
// exit on SIGTERM, and refusals of a bad command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_service/presigner.h"
#include "fake_service/test_client.h"
#include "fakes/temp_dir.h"

// Passed to posix_spawn, so the child inherits the test's environment.
extern char** environ;

namespace orvanta::testing {
namespace {

// The program started with args, its standard output on a pipe. A child still running when
// the test ends (a failed assertion) is killed, so no test leaves a server behind.
class Child {
 public:
  // The binary's path is prepended as argv[0]. If the pipe or the spawn fails, pid_ stays 0 and
  // started() returns false.
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANTA_FAKE_SERVICE_BIN);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the pipe. Standard error goes to /dev/null, so a refused
    // command line shows only as an exit code.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child closes its copy of the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // a.data() points into args, which lives until the constructor returns, after posix_spawn has
    // used argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is already closed, so read_line returns empty once the child's output
    // closes, as it does at exit.
    out_ = out[0];
  }
  ~Child() {
    // Kills and reaps a child that is still running. wait() sets pid_ to 0, so a child that has
    // already finished is not signalled again.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // One line without its newline; empty at end of file.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // A child killed by a signal gives -1, which no exit code can be.
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

TEST(FakeServiceCommandLine, PrintsItsAddressesAndStopsOnSigterm) {
  TempDir dir;
  // Port 0 lets the program pick a free port, which it then prints.
  Child child({"--port", "0", "--state-dir", dir.path().string()});
  ASSERT_TRUE(child.started());

  const std::string service_line = child.read_line();
  const std::string storage_line = child.read_line();
  const std::string prefix = "service https://files.orvanta.test:";
  ASSERT_TRUE(service_line.starts_with(prefix)) << service_line;
  ASSERT_TRUE(storage_line.starts_with("storage ")) << storage_line;
  // stoi reads the digits after the prefix and stops at the first character that is not a digit.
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
  // An empty error with a 401 shows the request reached the service and was answered without a
  // session.
  EXPECT_EQ(me.status, 401);
  ClientReply storage = fetch(where, {.url = "https://orvanta-a.s3.us-east-1.amazonaws.com/k"});
  EXPECT_EQ(storage.error, "");
  // An unsigned storage request is answered 403.
  EXPECT_EQ(storage.status, 403);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  // After a clean exit the pipe is at end of file.
  EXPECT_EQ(child.read_line(), "");  // nothing more was printed
}

TEST(FakeServiceCommandLine, PrintsTheControlPortAsAThirdLineOnlyWhenAsked) {
  TempDir dir;
  // With --control-port the program prints a third line, read after the service and storage lines.
  Child child({"--port", "0", "--state-dir", dir.path().string(), "--control-port", "0"});
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(child.read_line().starts_with("service "));
  EXPECT_TRUE(child.read_line().starts_with("storage "));
  const std::string control = child.read_line();
  ASSERT_TRUE(control.starts_with("control ")) << control;
  EXPECT_GT(std::stoi(control.substr(8)), 0);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.read_line(), "");
}

// Links signed with the credentials it was given pass; the storage's idle limit is the one
// given.
TEST(FakeServiceCommandLine, TakesTheStorageCredentialsAndIdleLimit) {
  TempDir dir;
  // The trailing newline checks that the secret is read without it, since links signed with the
  // bare secret must pass.
  write_file(dir / "secret", "a-test-secret\n");
  Child child({"--port", "0", "--state-dir", (dir / "state").string(), "--storage-access-key",
               "AKIATESTKEY", "--storage-secret-file", (dir / "secret").string(),
               "--storage-idle-ms", "300"});
  ASSERT_TRUE(child.started());
  const std::string service_line = child.read_line();
  const std::string storage_line = child.read_line();
  ASSERT_TRUE(storage_line.starts_with("storage ")) << storage_line;
  const FakeEndpoints where{"files.orvanta.test", 0,
                            static_cast<std::uint16_t>(std::stoi(storage_line.substr(8))),
                            dir / "state" / "ca.pem"};
  const Presigner same{"AKIATESTKEY", "a-test-secret"};
  const Presigner wrong_secret{"AKIATESTKEY", "another-secret"};
  // A correctly signed GET of a missing key gets 404; the wrong secret gets 403 with
  // SignatureDoesNotMatch.
  EXPECT_EQ(fetch(where, {.url = same.presign("GET", "orvanta-a", "k")}).status, 404);
  const ClientReply refused = fetch(where, {.url = wrong_secret.presign("GET", "orvanta-a", "k")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);

  const std::string put = same.presign("PUT", "orvanta-a", "k");
  const std::size_t path_at = put.find('/', 8);
  // The raw request promises 10 body bytes but sends 3, so the 300 ms idle limit given on the
  // command line ends it with RequestTimeout.
  const ClientReply idle = fetch(where, {.url = put,
                                         .raw = "PUT " + put.substr(path_at) +
                                                " HTTP/1.1\r\nHost: " + put.substr(8, path_at - 8) +
                                                "\r\nContent-Length: 10\r\n\r\n012"});
  EXPECT_EQ(idle.status, 400);
  EXPECT_NE(idle.body.find("<Code>RequestTimeout</Code>"), std::string::npos) << idle.body;
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(FakeServiceCommandLine, RefusesABadCommandLine) {
  TempDir dir;
  const std::string state = dir.path().string();
  // Each case must print nothing and exit with code 2: a missing port or state dir, a port above
  // 65535, an unknown option, a missing value, a non-numeric or zero value, and a secret file that
  // does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {"--state-dir", state},
      {"--port", "0"},
      {"--port", "70000", "--state-dir", state},
      {"--port", "0", "--state-dir", state, "--verbose", "1"},
      {"--port", "0", "--state-dir"},
      {"--port", "0", "--state-dir", state, "--control-port", "x"},
      {"--port", "0", "--state-dir", state, "--storage-idle-ms", "x"},
      {"--port", "0", "--state-dir", state, "--storage-idle-ms", "0"},
      {"--port", "0", "--state-dir", state, "--storage-secret-file", state + "/none"},
  };
  for (const auto& args : cases) {
    Child child(args);
    ASSERT_TRUE(child.started());
    // args.size() labels which case failed.
    EXPECT_EQ(child.read_line(), "") << args.size();
    EXPECT_EQ(child.wait(), 2) << args.size();
  }
}

}  // namespace
}  // namespace orvanta::testing
