// The staging file on a real folder: writes of whole blocks from aligned memory go straight to
// the disk, every other byte (a partial last block, unaligned memory, a place in the file that
// is not a block's start) through the page cache, and the file holds every byte in order
// whichever way each went. A flush for another thread holds its own descriptor. The file is
// made afresh, never over an existing one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "download/staging_file.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

constexpr std::size_t kBlock = StagingFile::kDirectAlign;

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// Whether the folder's file system takes direct writes at all (tmpfs before Linux 6.6 does not).
bool takes_direct_writes(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DIRECT, 0600);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(probe);
  return fd >= 0;
}

// One part of a write: its length and how far past a block's start its memory begins.
struct Part {
  std::size_t length = 0;
  std::size_t misaligned = 0;
};

struct Case {
  const char* name;
  std::vector<std::vector<Part>> writes;  // each write's parts
  std::uint64_t direct;                   // bytes expected past the page cache
};

TEST(StagingFile, WholeBlocksGoStraightToTheDiskAndEveryByteLandsInOrder) {
  const Case cases[] = {
      {"whole blocks", {{{3 * kBlock, 0}}}, 3 * kBlock},
      {"a partial last block", {{{2 * kBlock + 100, 0}}}, 2 * kBlock},
      {"parts in one write, a partial one between",
       {{{kBlock, 0}, {kBlock + 10, 0}, {0, 0}, {kBlock, 0}}},
       2 * kBlock},
      {"unaligned memory", {{{2 * kBlock, 1}}}, 0},
      {"a small write first", {{{100, 0}}, {{kBlock, 0}}}, 0},
      {"a reply body after blocks", {{{kBlock, 0}}, {{5000, 3}}}, kBlock},
      {"back on a block's start", {{{kBlock - 96, 0}}, {{96, 5}}, {{2 * kBlock, 0}}}, 2 * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool direct = takes_direct_writes(dir.path());
    const auto path = dir / "job.part";
    auto file = StagingFile::create(path);
    ASSERT_TRUE(file) << file.error();
    std::string expected;
    unsigned char next = 1;
    for (const auto& write : c.writes) {
      std::vector<std::unique_ptr<unsigned char, FreeDeleter>> memory;
      std::vector<std::span<const unsigned char>> parts;
      for (const Part& part : write) {
        const std::size_t room = (part.misaligned + part.length + kBlock) / kBlock * kBlock;
        memory.emplace_back(static_cast<unsigned char*>(std::aligned_alloc(kBlock, room)));
        unsigned char* bytes = memory.back().get() + part.misaligned;
        for (std::size_t i = 0; i < part.length; ++i) {
          bytes[i] = next;
          next = static_cast<unsigned char>(next * 7 + 3);
          expected.push_back(static_cast<char>(bytes[i]));
        }
        parts.emplace_back(bytes, part.length);
      }
      ASSERT_TRUE(file->write(std::span(parts)));
    }
    EXPECT_EQ(file->written(), expected.size());
    EXPECT_EQ(file->written_direct(), direct ? c.direct : 0);
    ASSERT_TRUE(file->sync_and_close());
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(file->write(std::string_view("more"))) << "a closed file takes no bytes";
  }
}

TEST(StagingFile, AFlushRunsOnItsOwnDescriptorAndMayOutliveTheFile) {
  TempDir dir;
  auto file = StagingFile::create(dir / "job.part");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("first")));
  auto flush = file->flush();
  ASSERT_TRUE(flush) << flush.error();
  ASSERT_TRUE(file->write(std::string_view(" second")));
  ASSERT_TRUE(file->sync_and_close());
  EXPECT_TRUE(flush->run()) << "its descriptor stays open after the file closed";
  EXPECT_FALSE(flush->run()) << "a flush runs once";
  EXPECT_FALSE(file->flush()) << "a closed file has nothing to flush";
  EXPECT_EQ(read_file(dir / "job.part"), "first second");
}

TEST(StagingFile, AnExistingFileIsNeverReused) {
  TempDir dir;
  write_file(dir / "job.part", "earlier");
  EXPECT_FALSE(StagingFile::create(dir / "job.part"));
  EXPECT_EQ(read_file(dir / "job.part"), "earlier");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.part");
  EXPECT_FALSE(StagingFile::create(dir / "link.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace orvanta::testing
