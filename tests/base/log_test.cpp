/*
 * Checks the file log sink end to end: the layout of each line, which levels reach the file, the
 * size cap with a single file, appending, when buffered lines are written, folder and file
 * permissions, and refusing a symbolic link in place of the file. Each test installs a file sink
 * under its own temporary folder, writes through the log calls and reads the file back. The
 * fixture swaps in a null sink afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "fakes/temp_dir.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

class LogFile : public ::testing::Test {
 protected:
  // The destructor body runs before the member tmp is destroyed, so the file sink is replaced
  // while its folder still exists. Replacing the sink writes out its buffered lines, as the flush
  // test shows.
  ~LogFile() override { log::install_sink(std::make_shared<spdlog::sinks::null_sink_mt>()); }
  testing::TempDir tmp;
};

TEST_F(LogFile, LineLayoutTargetsAndLevels) {
  // The logs folder does not exist yet; the test expects the sink to make it and to put
  // Orvanta.log inside it.
  ASSERT_TRUE(log::install_file_sink(tmp / "logs"));
  log::info(log::Target::root, "Orvanta Desktop -> {}", "https://files.example.com/");
  log::warn(log::Target::proxy, "GET /api/me 200");
  spdlog::logger& debug_only = log::logger(log::Target::power);
  // The power logger is fetched directly so a debug record can be sent. The file must hold only
  // the two lines above, so anything below info is dropped.
  debug_only.debug("below info: never written");

  // No flush is called here: the warning writes out the buffered info line along with itself, so
  // both lines are already on disk.
  std::istringstream lines(testing::read_file(tmp / "logs" / "Orvanta.log"));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 2u);
  // The layout is a UTC time with milliseconds and a Z, then the target in brackets, the
  // upper-case level in brackets and the message. The root target prints as orvanta_desktop_lib
  // and the proxy target as orvanta_desktop_lib::proxy.
  const std::regex layout(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[([a-z_:]+)\]\[([A-Z]+)\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all[0], m, layout)) << all[0];
  EXPECT_EQ(m[1], "orvanta_desktop_lib");
  EXPECT_EQ(m[2], "INFO");
  EXPECT_EQ(m[3], "Orvanta Desktop -> https://files.example.com/");
  ASSERT_TRUE(std::regex_match(all[1], m, layout)) << all[1];
  EXPECT_EQ(m[1], "orvanta_desktop_lib::proxy");
  EXPECT_EQ(m[2], "WARN");
}

TEST_F(LogFile, StaysWithinItsSizeKeepingOnlyTheCurrentFile) {
  // Each line is over 100 bytes, so 1000 lines need more than 100,000 bytes against a 10,000-byte
  // cap. The sink must therefore drop older content.
  constexpr std::size_t kLimit = 10'000;
  ASSERT_TRUE(log::install_file_sink(tmp.path(), kLimit));
  const std::string filler(100, 'x');
  for (int i = 0; i < 1000; ++i) {
    log::info(log::Target::upload, "upload {}: {}", i, filler);
    // The size is checked after every write, not only at the end, so the cap must hold between
    // flushes too.
    ASSERT_LE(fs::file_size(tmp / "Orvanta.log"), kLimit);
  }
  log::flush();
  const std::string text = testing::read_file(tmp / "Orvanta.log");
  EXPECT_NE(text.find("upload 999: "), std::string::npos);  // the newest line is kept
  EXPECT_EQ(text.find("upload 0: "), std::string::npos);
  std::size_t files = 0;
  // Exactly one entry in the folder means no rotated backup files are kept beside the log.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(LogFile, AppendsToAnExistingFile) {
  testing::write_file(tmp / "Orvanta.log", "earlier line\n");
  ASSERT_TRUE(log::install_file_sink(tmp.path()));
  log::info(log::Target::root, "later line");
  log::flush();
  const std::string text = testing::read_file(tmp / "Orvanta.log");
  // rfind with position 0 only matches at the start, so this is a starts-with check: the earlier
  // content must survive at the front.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("later line"), std::string::npos);
}

// Request lines stay off the disk until a flush; a warning takes them out with it, and a sink
// that goes (as at exit) loses none.
TEST_F(LogFile, InfoLinesWaitForAFlushWarningsGoAtOnce) {
  ASSERT_TRUE(log::install_file_sink(tmp.path()));
  const fs::path file = tmp / "Orvanta.log";
  log::info(log::Target::root, "GET /api/me -> 200 in 3 ms (10 bytes)");
  // An info line alone is still buffered, so the file is empty.
  EXPECT_EQ(testing::read_file(file), "");
  log::warn(log::Target::proxy, "/api/tree: timed out");
  std::string text = testing::read_file(file);
  EXPECT_NE(text.find("GET /api/me -> 200"), std::string::npos);
  EXPECT_NE(text.find("/api/tree: timed out"), std::string::npos);

  log::info(log::Target::root, "second request");
  log::flush();
  EXPECT_NE(testing::read_file(file).find("second request"), std::string::npos);

  log::info(log::Target::root, "last line before exit");
  log::install_sink(std::make_shared<spdlog::sinks::null_sink_mt>());  // the file sink goes
  EXPECT_NE(testing::read_file(file).find("last line before exit"), std::string::npos);
}

TEST_F(LogFile, FolderAndFileAreTheOwnersAlone) {
  // The lambda keeps the permission and special bits. A failed stat gives 0, so a missing path
  // fails the comparisons below.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // A fresh folder, and one that an earlier run left readable by everyone.
  for (const bool existed : {false, true}) {
    const fs::path folder = tmp / (existed ? "old" : "new") / "com.orvanta.desktop";
    if (existed) {
      fs::create_directories(folder);
      testing::write_file(folder / "Orvanta.log", "earlier line\n");
      // perms::all makes the folder and file readable and writable by everyone (0777). The sink
      // must tighten them to 0700 and 0600 while keeping the earlier line.
      fs::permissions(folder, fs::perms::all);
      fs::permissions(folder / "Orvanta.log", fs::perms::all);
    }
    ASSERT_TRUE(log::install_file_sink(folder)) << folder;
    log::warn(log::Target::root, "page: a path");
    EXPECT_EQ(mode(folder), 0700u) << folder;
    EXPECT_EQ(mode(folder / "Orvanta.log"), 0600u) << folder;
    const std::string text = testing::read_file(folder / "Orvanta.log");
    EXPECT_NE(text.find("page: a path"), std::string::npos);
    EXPECT_EQ(text.starts_with("earlier line\n"), existed);
  }
}

TEST_F(LogFile, ALinkInPlaceOfTheFileIsRemovedNeverFollowed) {
  const fs::path folder = tmp / "com.orvanta.desktop";
  fs::create_directories(folder);
  testing::write_file(tmp / "elsewhere", "theirs\n");
  // The first link points at an existing file, the second at a path that does not exist. On the
  // first pass remove finds nothing to delete; on the second it deletes the regular file the first
  // pass left.
  for (const fs::path& target : {tmp / "elsewhere", tmp / "missing"}) {
    fs::remove(folder / "Orvanta.log");
    fs::create_symlink(target, folder / "Orvanta.log");
    ASSERT_TRUE(log::install_file_sink(folder)) << target;
    log::warn(log::Target::root, "after the link");
    EXPECT_FALSE(fs::is_symlink(folder / "Orvanta.log")) << target;
    const std::string text = testing::read_file(folder / "Orvanta.log");
    EXPECT_NE(text.find("removed a symbolic link in place of the log file"), std::string::npos);
    EXPECT_NE(text.find("after the link"), std::string::npos);
  }
  // The link's target is never written through or created, and the log explains in its own text
  // that the link was removed.
  EXPECT_EQ(testing::read_file(tmp / "elsewhere"), "theirs\n");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace orvanta
