/*
 * Tests for finding the app's folders from environment variables, for making folders private (mode
 * 0700) on the way from the app's top folder down, and for preparing the downloads folder by
 * sweeping out partial downloads. Each test builds its own inputs: an environment map through
 * env_of, a temporary directory, and a log capture. Checks read modes through mode_of and log
 * lines as plain text.
 */
#include "base/data_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "fakes/env.h"

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

using testing::env_of;
using testing::mode_of;

// An absolute XDG_CACHE_HOME is used as given. The relative XDG_STATE_HOME is ignored and falls
// back to HOME/.local/state. Data and config, left unset, fall back under HOME too. An empty
// environment has no HOME, so app_dirs gives no value.
TEST(AppDirs, XdgFoldersWithHomeFallbacks) {
  const auto dirs = app_dirs(env_of({{"HOME", "/home/ada"},
                                     {"XDG_CACHE_HOME", "/var/cache/ada"},
                                     {"XDG_STATE_HOME", "relative/ignored"}}));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->cache, "/var/cache/ada/com.orvanta.desktop");
  EXPECT_EQ(dirs->data, "/home/ada/.local/share/com.orvanta.desktop");
  EXPECT_EQ(dirs->config, "/home/ada/.config/com.orvanta.desktop");
  EXPECT_EQ(dirs->log, "/home/ada/.local/state/com.orvanta.desktop");
  EXPECT_FALSE(app_dirs(env_of({})));
}

// Three cases: a nested path is made with all its parents; an existing folder open to everyone is
// narrowed to 0700; and a path under a regular file fails, since no folder can be made there.
TEST(EnsurePrivateFolder, CreatesParentsAndForcesMode) {
  testing::TempDir tmp;
  const auto made = ensure_private_folder(tmp / "a/b/c");
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(*made), 0700u);

  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::all);
  ASSERT_TRUE(ensure_private_folder(tmp / "open"));
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);

  testing::write_file(tmp / "file", "x");
  EXPECT_FALSE(ensure_private_folder(tmp / "file" / "sub"));
}

TEST(EnsurePrivateFolder, EveryFolderFromTheAppsTopDownIsPrivateAndTheSharedOnesAreLeftAlone) {
  testing::TempDir tmp;
  const fs::path share = tmp / "home/.local/share";
  const fs::path top = share / "com.orvanta.desktop";
  // With the umask at zero, a folder made without an explicit mode comes out 0777. That is why the
  // shared parent reads 0777, while the app's own folders must have been set to 0700 on purpose.
  // The old mask is put back at once so later tests keep the process umask.
  const mode_t mask = ::umask(0);
  const auto fresh = ensure_private_folder(top / "sessions.noindex/x");
  ::umask(mask);
  ASSERT_TRUE(fresh) << fresh.error();
  for (const fs::path& p : {top, top / "sessions.noindex", top / "sessions.noindex/x"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(share), 0777u) << "a shared parent keeps the mode it was made with";

  // One left open by an earlier run (or another program) is closed again.
  fs::permissions(top, fs::perms::all);
  fs::permissions(top / "sessions.noindex", fs::perms::all);
  // Only the folders from the top down to the one asked for are closed again. The sibling
  // sessions.noindex, opened above, keeps 0777.
  ASSERT_TRUE(ensure_private_folder(top / "looks.noindex"));
  EXPECT_EQ(mode_of(top), 0700u);
  EXPECT_EQ(mode_of(top / "looks.noindex"), 0700u);
  EXPECT_EQ(mode_of(top / "sessions.noindex"), 0777u) << "only the road to the folder is walked";
  // Asking for the top folder itself also succeeds and keeps it at 0700.
  ASSERT_TRUE(ensure_private_folder(top));
  EXPECT_EQ(mode_of(top), 0700u);
}

// Only a regular file named with a lowercase ".part" ending goes. An upper-case ending,
// ".part.tmp" and a folder named d.part all stay. The log line reports the count removed, one
// here.
TEST(DownloadsFolder, SweepsOnlyPartFiles) {
  testing::TempDir tmp;
  const fs::path folder = tmp / "com.orvanta.desktop" / "downloads.noindex";
  for (const char* name : {"a.part", "b.PART", "c.part.tmp", "keep.txt"}) {
    testing::write_file(folder / name, "x");
  }
  fs::create_directories(folder / "d.part");

  testing::LogCapture log;
  const auto prepared = prepare_downloads_folder(tmp / "com.orvanta.desktop");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(fs::exists(folder / "a.part"));
  for (const char* name : {"b.PART", "c.part.tmp", "keep.txt", "d.part"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"INFO orvanta_desktop_lib::download: removed 1 partial "
                                     "download(s) left by an earlier run"});

  // A second start finds nothing to remove and says nothing.
  log.clear();
  ASSERT_TRUE(prepare_downloads_folder(tmp / "com.orvanta.desktop"));
  EXPECT_TRUE(log.messages().empty());
}

// A folder that does not exist cannot be listed, so the sweep gives an error value rather than
// treating it as empty.
TEST(DownloadsFolder, UnlistableFolderIsAnError) {
  testing::TempDir tmp;
  EXPECT_FALSE(sweep_partial_downloads(tmp / "missing"));
}

}  // namespace
}  // namespace orvanta
