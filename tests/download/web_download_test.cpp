// Downloads the web view starts: their names, the Downloads folder they land in and the staging
// file they pass through, in a temporary HOME.
#include "download/web_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "download/download_finish.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Each pair is a suggested name and what web_download_name must return. Only the last path segment
// is kept. Dots and spaces are trimmed from the ends. Control bytes and the separators ':' and '\'
// become '_'. A name that ends up empty, or that holds a stray high byte, becomes "download". A
// 304-character name is cut to 200 characters, which here also drops ".txt".
TEST(WebDownloadName, TakesTheLastSegmentAndMakesItSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"/tmp/x/report.pdf", "report.pdf"},
      {"", "download"},
      {"/tmp/x/", "download"},
      {"bad\xff.txt", "download"},
      {".bashrc", "bashrc"},
      {"a\x01"
       "b\x7f"
       "c.txt",
       "a_b_c.txt"},
      {"  ..  notes  ", "notes"},
      {"a:b\\c", "a_b_c"},
      {std::string(300, 'x') + ".txt", std::string(200, 'x')},
  };
  for (const auto& [in, out] : cases) {
    // Labels any failed expectation with the input, so a failing case can be told apart from the
    // others in the loop.
    SCOPED_TRACE(in);
    EXPECT_EQ(web_download_name(in), out);
  }
}

// Each test gets a fresh temporary HOME holding an empty Downloads folder and a staging folder
// under cache, both made before the test body runs.
class WebDownloadsTest : public ::testing::Test {
 protected:
  // Runs after home and staging are initialised, because members are built before the constructor
  // body.
  WebDownloadsTest() {
    fs::create_directories(home / "Downloads");
    fs::create_directories(staging);
  }
  // The environment lookup sees only HOME, pointing at the temporary folder, plus any extra
  // variables; an extra entry named HOME overrides it. The lambda captures the map by value, so
  // the returned WebDownloads does not depend on this call's locals.
  WebDownloads downloads(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()}};
    for (const auto& [k, v] : extra) vars[k] = v;
    EnvLookup env = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return WebDownloads(staging, env, [] { return std::nullopt; }, {});
  }
  // Writes bytes where the web view would and ends the download; the path it landed at.
  std::optional<fs::path> download(const WebDownloads& d, const std::string& suggested,
                                   std::string_view bytes, bool ok = true) {
    // A refused plan returns nullopt before any bytes are written, so callers cannot tell a
    // refusal from a failed finish by the result alone.
    auto plan = d.destination(suggested);
    if (!plan) return std::nullopt;
    // The plan's part file must sit directly in the staging folder with a .part extension.
    EXPECT_EQ(plan->part.parent_path(), staging);
    EXPECT_EQ(plan->part.extension(), ".part");
    write_file(plan->part, bytes);
    std::optional<fs::path> landed;
    bool called = false;
    // The callback records where the file landed, or nullopt if it landed nowhere.
    d.finished(*plan, ok, [&](std::optional<fs::path> where) {
      called = true;
      landed = where;
    });
    // The callback must have run before finished returned, and the part file must be gone whether
    // the download succeeded or not.
    EXPECT_TRUE(called);
    EXPECT_FALSE(fs::exists(plan->part));
    return landed;
  }

  // Declared before staging, so staging can be derived from it.
  TempDir home;
  fs::path staging = home / "cache/downloads.noindex";
};

// Taken names push a new file to the first free " (n)" variant, placed before the extension when
// there is one. The two empty suggestions land as "download" and then "download (1)", because the
// first is on disk before the second is planned.
TEST_F(WebDownloadsTest, NamesTakeTheFirstFreeNumberedVariant) {
  const fs::path dl = home / "Downloads";
  write_file(dl / "report.pdf", "old");
  write_file(dl / "report (1).pdf", "old");
  write_file(dl / "notes", "old");
  // A link to a target that does not exist must count as a taken name; the test later checks that
  // "nowhere" was never created through it.
  ASSERT_EQ(::symlink((dl / "nowhere").c_str(), (dl / "dangling.txt").c_str()), 0);
  struct Case {
    std::string suggested;
    std::string landed;
  };
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"},
      {"notes", "notes (1)"},
      {"", "download"},
      {"", "download (1)"},
      {"dangling.txt", "dangling (1).txt"},
      {".bashrc", "bashrc"},
      {"/a/b/c\x02.txt", "c_.txt"},
  };
  // One WebDownloads serves every case, so each case sees the files the earlier cases left behind.
  const WebDownloads d = downloads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    // Each file's content names where it should land, so a swap between cases shows up in
    // read_file.
    const auto landed = download(d, c.suggested, "new " + c.landed);
    ASSERT_TRUE(landed);
    EXPECT_EQ(*landed, dl / c.landed);
    EXPECT_EQ(read_file(*landed), "new " + c.landed);
  }
  // The older files and the link are unchanged, so no case overwrote an existing entry.
  EXPECT_EQ(read_file(dl / "report.pdf"), "old");
  EXPECT_EQ(read_file(dl / "report (1).pdf"), "old");
  EXPECT_TRUE(fs::is_symlink(dl / "dangling.txt"));
  EXPECT_FALSE(fs::exists(dl / "nowhere"));
}

TEST_F(WebDownloadsTest, AllThousandNamesTakenFailsWithoutReplacingAnything) {
  const fs::path dl = home / "Downloads";
  // Fills every candidate from n = 0 to 999. The test expects "full.txt" and "full (999).txt"
  // among them and no "full (1000).txt", so the search gives up after 1000 names.
  for (unsigned n = 0; n < 1000; ++n) write_file(dl / candidate_file_name("full.txt", n), "old");
  LogCapture log;
  // The log shows that destination still succeeds. The failure comes at finish time: a warning is
  // logged and the download is reported with ok=false, even though the caller passed ok=true.
  EXPECT_EQ(download(downloads(), "full.txt", "new"), std::nullopt);
  EXPECT_EQ(read_file(dl / "full.txt"), "old");
  EXPECT_EQ(read_file(dl / "full (999).txt"), "old");
  EXPECT_FALSE(fs::exists(dl / "full (1000).txt"));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "WARN orvanta_desktop_lib: download could not be saved into Downloads: no free "
                "file name",
                "INFO orvanta_desktop_lib: download finished ok=false"}));
}

TEST_F(WebDownloadsTest, AFailedDownloadLeavesNothingAndLogsIt) {
  LogCapture log;
  // With ok=false, finished puts nothing in Downloads and removes the part file, logging only one
  // INFO line.
  EXPECT_EQ(download(downloads(), "x.bin", "partial", false), std::nullopt);
  EXPECT_TRUE(fs::is_empty(home / "Downloads"));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"INFO orvanta_desktop_lib: download finished ok=false"});
  // Cleared so that only the second download's log line is checked.
  log.clear();
  ASSERT_TRUE(download(downloads(), "x.bin", "whole"));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"INFO orvanta_desktop_lib: download finished ok=true"});
}

TEST_F(WebDownloadsTest, TheUserDirsFolderIsUsedMadeWhenMissingAndRefusedWhenItCantBe) {
  // The folder named in user-dirs.dirs under HOME/.config replaces ~/Downloads, with $HOME
  // expanded. The test expects the missing folders to be created on the first download.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched/here\"\n");
  const auto landed = download(downloads(), "a.txt", "here");
  ASSERT_TRUE(landed);
  EXPECT_EQ(*landed, home / "Fetched/here/a.txt");

  // A file where the folder should be: nothing can be made, and the log says why in words.
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocked/in\"\n");
  write_file(home / "blocked", "a file");
  LogCapture log;
  // Here destination itself refuses, so no part file is planned.
  EXPECT_EQ(downloads().destination("a.txt"), std::nullopt);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"WARN orvanta_desktop_lib: web download refused: Couldn't "
                                     "make your Downloads folder (" +
                                     (home / "blocked/in").string() +
                                     "): a file is in the way of the folder"});

  log.clear();
  // A lookup that knows no variables, so there is no HOME and therefore no Downloads folder.
  const WebDownloads homeless(
      staging, [](const char*) { return std::nullopt; }, [] { return std::nullopt; }, {});
  EXPECT_EQ(homeless.destination("a.txt"), std::nullopt);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "WARN orvanta_desktop_lib: no Downloads folder: no home folder"});
}

}  // namespace
}  // namespace orvanta::testing
