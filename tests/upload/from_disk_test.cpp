// Uploads from a dropped file: the drop route registers it, from-disk reads it on the blocking
// pool into the storage PUT, and a file that changed after the drop is refused, before the
// upload or while it runs.
#include "upload/from_disk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/drag_source_double.h"
#include "fakes/temp_dir.h"
#include "upload/upload_fixture.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

class FromDiskTest : public UploadTest {
 protected:
  explicit FromDiskTest(Uploads::Options options = {.chunk_size = 1024 * 1024})
      : UploadTest(options) {
    t.app.platform.drag_source = &drag;
    t.app.drops = std::make_shared<Drops>(t.clock);
  }

  // Drops the file and returns its drop id.
  std::string dropped(const fs::path& file) {
    drag.drop({file.string()});
    const Reply r =
        t.route("POST", "/__drop", nlohmann::json{{"names", {file.filename().string()}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["files"][0].value("id", "");
  }
  Reply from_disk(const std::string& id, const std::string& source) {
    return t.route("POST", "/__upload/" + id + "/from-disk",
                   nlohmann::json{{"source", source}}.dump());
  }
  // Polls the status as the page does, until every byte is sent or an error shows.
  nlohmann::json settled(const std::string& id) {
    nlohmann::json last;
    eventually([&] {
      const Reply r = status(id);
      last = json_of(r);
      return r.status != 200 || last.contains("error") ||
             last.value("sent", 0ull) == last.value("size", 1ull);
    });
    return last;
  }

  TempDir dir;
  FakeDragSource drag;
};

TEST_F(FromDiskTest, ADroppedFileIsUploadedByTheHost) {
  const std::string bytes = pattern(3 * 1024 * 1024 + 5);
  write_file(dir / "movie.mov", bytes);
  const std::string source = dropped(dir / "movie.mov");
  const std::string id = started("disk/movie.mov", bytes.size(), "video/quicktime");
  const Reply go = from_disk(id, source);
  EXPECT_EQ(go.status, 202);
  EXPECT_EQ(go.body, "");
  EXPECT_EQ(settled(id), nlohmann::json({{"sent", bytes.size()}, {"size", bytes.size()}}));
  const Reply done = finish(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done)["sha256"], sha256_hex(bytes));
  EXPECT_EQ(service.object(kStageBucket, "disk/movie.mov")->bytes, bytes);
}

TEST_F(FromDiskTest, Refusals) {
  write_file(dir / "a.txt", "12345");
  const std::string source = dropped(dir / "a.txt");
  struct Case {
    const char* label;
    std::string body;
    std::uint64_t size;
    int status;
    std::string error;
    bool job_left;
  } cases[] = {
      {"not JSON", "source", 5, 400, "bad request", true},
      {"no source", "{}", 5, 400, "bad request", true},
      {"an unknown drop", R"({"source":"0123456789abcdef0123456789abcdef"})", 5, 404,
       "that dropped file is no longer available: drop it again", true},
      {"another size than the upload's", nlohmann::json{{"source", source}}.dump(), 6, 409,
       "the file changed after it was dropped: drop it again", false},
  };
  for (const Case& c : cases) {
    const std::string id = started("r.txt", c.size);
    const Reply r = t.route("POST", "/__upload/" + id + "/from-disk", c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.label;
    EXPECT_EQ(status(id).status == 200, c.job_left) << c.label;
    cancel(id);
  }
  EXPECT_EQ(from_disk("0123456789abcdef0123456789abcdef", source).body,
            R"({"error":"unknown or expired upload"})");

  // Expired with its registration.
  t.clock.advance(3600);
  const std::string id = started("late.txt", 5);
  EXPECT_EQ(from_disk(id, source).status, 404);
  cancel(id);
}

TEST_F(FromDiskTest, AFileRewrittenAfterTheDropIsRefused) {
  const fs::path file = dir / "doc.txt";
  write_file(file, "original");
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  const std::string source = dropped(file);
  {
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << "ORIGINAL";  // same size, other bytes
  }
  const std::string id = started("doc.txt", 8);
  const Reply r = from_disk(id, source);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"the file changed after it was dropped: drop it again"})");
  EXPECT_EQ(status(id).status, 404);  // cancelled

  // A symbolic link put in its place is not followed.
  write_file(dir / "copy.txt", "original");
  fs::remove(file);
  fs::create_symlink(dir / "copy.txt", file);
  const std::string id2 = started("doc.txt", 8);
  EXPECT_EQ(from_disk(id2, source).status, 409);
}

TEST_F(FromDiskTest, AChangeWhileTheUploadRunsIsReportedOnce) {
  // Storage reads slowly, so the file is rewritten long before its last chunk is read.
  service.fault_storage("slow.bin", Fault{.read_rate = 16 * 1024 * 1024});
  const std::string bytes = pattern(12 * 1024 * 1024);
  const fs::path file = dir / "slow.bin";
  write_file(file, bytes);
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  const std::string source = dropped(file);
  const std::string id = started("slow.bin", bytes.size());
  ASSERT_EQ(from_disk(id, source).status, 202);
  {
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << "X";
  }
  const nlohmann::json first = settled(id);
  EXPECT_EQ(first,
            nlohmann::json({{"error", "the file changed after it was dropped: drop it again"}}));
  EXPECT_EQ(status(id).status, 404);  // read once; the job was cancelled
  EXPECT_FALSE(service.object(kStageBucket, "slow.bin"));
}

TEST_F(FromDiskTest, UnreadFailuresAreAgedOut) {
  t.app.uploads->record_failure("0123456789abcdef0123456789abcdef", "read failed: x",
                                t.clock.monotonic_now());
  t.clock.advance(601);
  cancel(started("sweep.bin", 1));  // a start sweeps
  EXPECT_EQ(status("0123456789abcdef0123456789abcdef").status, 404);
}

}  // namespace
}  // namespace orvanta::testing
