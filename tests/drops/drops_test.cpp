// The drop registry and the walk over real folders: limits, skipped names, links, the claim of
// one drag, expiry, and the identity check that refuses a file changed after the drop.
#include "drops/drops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "drops/file_identity.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using testing::TempDir;
using testing::write_file;

class DropsTest : public ::testing::Test {
 protected:
  // Turns paths into strings and gives each call a new drag number.
  Result<std::vector<DropElement>> claim(const std::vector<fs::path>& paths,
                                         const std::vector<std::string>& names) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    // The pre-increment numbers the claims 1, 2, 3 and so on, so no two claims in one test share a
    // drag and none is refused as already handled.
    return drops.register_drop(texts, names, ++count);
  }

  TempDir dir;
  ManualClock clock;
  Drops drops{clock};
  // The drag number used by the latest claim.
  std::int64_t count = 0;
};

// Sets the modification time an hour back, so that a rewrite in the same clock tick as the
// test's own write still shows (the kernel's file times move in coarse ticks).
void age(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
}

// Many empty files in one folder, fast.
void make_files(const fs::path& folder, std::size_t n) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < n; ++i) {
    // Constructing and at once destroying an ofstream leaves an empty file.
    std::ofstream(folder / ("f" + std::to_string(i)));
  }
}

// The expected order is by byte value ('.' before 'B' before 'Z' before 'a'), so hidden files are
// kept and uppercase sorts before lowercase. Each rel starts with the dropped folder's name. The
// type comes from the extension, and ".bin" gets an empty one.
TEST_F(DropsTest, NestedFolderInByteOrderWithNamesAndTypes) {
  write_file(dir / "A/B/c.txt", "hello");
  write_file(dir / "A/Z.pdf", "%PDF");
  write_file(dir / "A/a.bin", "1");
  write_file(dir / "A/.hidden", "2");
  const auto files = claim({dir / "A"}, {"A"});
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> rels;
  for (const auto& f : *files) rels.push_back(f.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"A/.hidden", "A/B/c.txt", "A/Z.pdf", "A/a.bin"}));
  const DropElement& c = (*files)[1];
  EXPECT_EQ(c.name, "c.txt");
  EXPECT_EQ(c.size, 5u);
  EXPECT_EQ(c.type, "text/plain");
  EXPECT_EQ(c.id.size(), 32u);
  EXPECT_EQ((*files)[2].type, "application/pdf");
  EXPECT_EQ((*files)[3].type, "");
  // The id maps back to the absolute path and to the identity recorded during the walk.
  const auto entry = drops.dropped_file(c.id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, (dir / "A/B/c.txt").string());
  EXPECT_EQ(entry->identity.size, 5u);
}

TEST_F(DropsTest, TwentyThousandFilesButNotOneMore) {
  make_files(dir / "many", 20'000);
  // Exactly 20000 files are allowed by the default limits.
  const auto all = claim({dir / "many"}, {"many"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 20'000u);

  // One file over the limit fails the whole drop rather than cutting it short.
  std::ofstream(dir / "many/one-more");
  const auto over = claim({dir / "many"}, {"many"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "more than 20000 files dropped: upload in smaller parts");
}

TEST_F(DropsTest, FoldersCountTowardsALimitOfTheirOwn) {
  // Each of the ten folders, plus the one file, counts toward max_entries. That gives eleven
  // items, over the limit of ten, even though the drop holds a single file.
  Drops small{clock, WalkLimits{.max_files = 20'000, .max_entries = 10}};
  for (int i = 0; i < 10; ++i) fs::create_directories(dir / "tree" / std::to_string(i));
  write_file(dir / "tree/0/x", "x");
  // Uses its own registry and drag number 1, apart from the fixture's counter.
  const auto over = small.register_drop({(dir / "tree").string()}, {"tree"}, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "more than 10 items in what was dropped: upload in smaller parts");
}

TEST_F(DropsTest, WhatIsSkippedOrIgnored) {
  write_file(dir / "meta/.DS_Store", "x");
  write_file(dir / "meta/._resource", "x");
  write_file(dir / "meta/.localized", "x");
  write_file(dir / "meta/Icon\r", "x");
  write_file(dir / "real.txt", "x");
  fs::create_symlink(dir / "real.txt", dir / "meta/link.txt");
  fs::create_symlink(dir / "real.txt", dir / "top-link.txt");
  ASSERT_EQ(::mkfifo((dir / "meta/pipe").c_str(), 0600), 0);

  struct Case {
    const char* label;
    std::vector<fs::path> paths;
    std::vector<std::string> names;
  } cases[] = {
      {"only skipped names, a link and a pipe", {dir / "meta"}, {"meta"}},
      {"a dropped symbolic link", {dir / "top-link.txt"}, {"top-link.txt"}},
      {"no name matches", {dir / "real.txt"}, {"other.txt", "REAL.TXT"}},
      {"a root path has no name", {"/"}, {"/", ""}},
  };
  for (const Case& c : cases) {
    const auto r = claim(c.paths, c.names);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), "nothing to upload in what was dropped") << c.label;
  }
  // An unmatched name beside a matched one is ignored.
  const auto one = claim({dir / "real.txt", dir / "meta"}, {"real.txt", "nothing-here"});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].rel, "real.txt");
}

// WebKitGTK shows the page a drop of several items as one file link, so the page names only
// the first; the record's paths are what was dropped, and one name is enough to tie the two.
TEST_F(DropsTest, EveryPathOfTheRecordOnceANameMatches) {
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.bin", "bb");
  write_file(dir / "Notes/c.txt", "ccc");
  const std::vector<fs::path> dropped{dir / "a.txt", dir / "b.bin", dir / "Notes"};
  const std::vector<std::string> all{"a.txt", "b.bin", "Notes/c.txt"};
  struct Case {
    const char* label;
    std::vector<fs::path> paths;
    std::vector<std::string> names;
    std::vector<std::string> rels;  // empty: nothing to upload
  } cases[] = {
      {"the page saw only the first link", dropped, {"a.txt"}, all},
      {"the page saw every item", dropped, {"a.txt", "b.bin", "Notes"}, all},
      {"the page saw only the folder", dropped, {"Notes"}, all},
      {"a name the record lacks beside one it has", dropped, {"zzz", "b.bin"}, all},
      {"a trailing slash on the folder's path", {dir / "Notes/"}, {"Notes"}, {"Notes/c.txt"}},
      {"the root beside a file", {"/", dir / "a.txt"}, {"a.txt"}, {"a.txt"}},
      {"no name matches: another drop", dropped, {"other.txt"}, {}},
      {"names are compared exactly", dropped, {"A.TXT", "notes"}, {}},
  };
  for (const Case& c : cases) {
    const auto r = claim(c.paths, c.names);
    if (c.rels.empty()) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), "nothing to upload in what was dropped") << c.label;
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    std::vector<std::string> rels;
    for (const DropElement& e : *r) {
      rels.push_back(e.rel);
      const auto entry = drops.dropped_file(e.id);
      ASSERT_TRUE(entry) << c.label;
      // The registered identity carries the same size the walk reported.
      EXPECT_EQ(entry->identity.size, e.size) << c.label;
    }
    EXPECT_EQ(rels, c.rels) << c.label;
  }
}

// Drag 7 is refused the second time. Drag 8 fails because its name matches nothing, yet a later
// claim under 8 is still refused. Drag 9 is new and succeeds.
TEST_F(DropsTest, OneDragIsClaimedOnce) {
  write_file(dir / "a.txt", "a");
  const std::vector<std::string> paths{(dir / "a.txt").string()};
  ASSERT_TRUE(drops.register_drop(paths, {"a.txt"}, 7));
  const auto again = drops.register_drop(paths, {"a.txt"}, 7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "that drop was already handled");
  // A failed claim still counts as handled.
  ASSERT_FALSE(drops.register_drop(paths, {"b.txt"}, 8));
  EXPECT_EQ(drops.register_drop(paths, {"a.txt"}, 8).error(), "that drop was already handled");
  EXPECT_TRUE(drops.register_drop(paths, {"a.txt"}, 9));
}

TEST_F(DropsTest, AnUnreadableItemFailsTheWholeDrop) {
  write_file(dir / "a.txt", "a");
  const auto r = claim({dir / "a.txt", dir / "gone"}, {"a.txt", "gone"});
  ASSERT_FALSE(r);
  // One unreadable item fails the whole drop, and the message names the item that could not be
  // read.
  EXPECT_EQ(r.error(), "can't read gone: it isn't there");
}

// An entry is found at 3599 seconds and gone at 3600. Looking it up does not use it up, and an id
// that was never registered is never found.
TEST_F(DropsTest, RegistrationsLastUnder3600Seconds) {
  write_file(dir / "a.txt", "a");
  const auto files = claim({dir / "a.txt"}, {"a.txt"});
  ASSERT_TRUE(files);
  const std::string id = (*files)[0].id;
  clock.advance(3599);
  EXPECT_TRUE(drops.dropped_file(id));
  EXPECT_TRUE(drops.dropped_file(id));  // reading does not use it up
  clock.advance(1);
  EXPECT_FALSE(drops.dropped_file(id));
  EXPECT_FALSE(drops.dropped_file("0123456789abcdef0123456789abcdef"));
}

// The identity recorded at the walk against what is on the disk at upload time.
TEST_F(DropsTest, AFileChangedAfterTheDropIsRefused) {
  const fs::path file = dir / "doc.txt";
  write_file(file, "original");
  const auto files = claim({file}, {"doc.txt"});
  ASSERT_TRUE(files);
  // Copied out, so the later rewrites of the file cannot alter the recorded identity.
  const DropEntry entry = *drops.dropped_file((*files)[0].id);

  {  // unchanged: opens, reads, still the same afterwards
    auto reader = DroppedFileReader::open(entry.path, entry.identity);
    ASSERT_TRUE(reader) << reader.error().message;
    // Eight bytes is exactly the file's size, so read_exact fills the buffer from offset 0.
    std::string bytes(8, '\0');
    ASSERT_TRUE(reader->read_exact(0, bytes));
    EXPECT_EQ(bytes, "original");
    EXPECT_TRUE(reader->check_unchanged());
    // Nine bytes from an eight-byte file must fail, rather than returning a short read.
    std::string more(9, '\0');
    EXPECT_EQ(reader->read_exact(0, more).error(), "the file ended early");
  }

  struct Case {
    const char* label;
    std::function<void()> change;
  } cases[] = {
      {"rewritten in place, same size",
       [&] {
         std::ofstream out(file, std::ios::binary | std::ios::in);
         out << "ORIGINAL";
       }},
      {"replaced by another file of the same size",
       [&] {
         write_file(dir / "other.txt", "original");
         fs::rename(dir / "other.txt", file);
       }},
      {"replaced by a symbolic link to a copy",
       [&] {
         write_file(dir / "copy.txt", "original");
         fs::remove(file);
         fs::create_symlink(dir / "copy.txt", file);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh file. Its time is moved back an hour, and its identity is read
    // just before the change.
    fs::remove(file);
    write_file(file, "original");
    age(file);
    const FileIdentity now = read_identity(file.string()).value();
    c.change();
    auto reader = DroppedFileReader::open(file.string(), now);
    ASSERT_FALSE(reader) << c.label;
    EXPECT_EQ(reader.error().kind, DroppedFileReader::OpenError::changed) << c.label;
    EXPECT_EQ(reader.error().message, kFileChanged) << c.label;
    fs::remove(file);
  }

  // Rewritten while it is being read: the check after the last read sees it.
  write_file(file, "original");
  age(file);
  // The reader is opened while the file still matches, so only the check after the rewrite can
  // catch the change.
  auto reader = DroppedFileReader::open(file.string(), read_identity(file.string()).value());
  ASSERT_TRUE(reader);
  {
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << "O";
  }
  EXPECT_EQ(reader->check_unchanged().error(), kFileChanged);

  // Gone: unreadable, said in words.
  fs::remove(file);
  // A file that is gone is reported as unreadable, a different kind from changed, with its own
  // message.
  auto missing = DroppedFileReader::open(file.string(), entry.identity);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DroppedFileReader::OpenError::unreadable);
  EXPECT_EQ(missing.error().message, "it isn't there");
}

}  // namespace
}  // namespace orvanta
