// Where a finished download lands, on real folders: the free names, the copy path for another
// volume or a filesystem without hard links (through a seam), the open and look branches, and
// the attributes read back with getfattr.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "download/download_finish.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"
#include "opens/sessions.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// This is 64 lowercase hex characters, the length of a SHA-256 hex digest. It is handed over as
// the delivered file's digest.
constexpr std::string_view kDigest =
    "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

// Counts the entries in a folder, to prove that no temporary or leftover file remains.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The attribute is read in the "user." namespace, with name and path in single quotes. stderr is
// dropped, so a missing attribute reads back as "".
std::string getfattr(const fs::path& path, std::string_view name) {
  const std::string command = "getfattr --only-values -n 'user." + std::string(name) + "' '" +
                              path.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  // This is empty when popen fails or nothing was printed.
  return out;
}

// Real folders under one TempDir and a ManualClock. The sessions and looks callbacks record what
// they get instead of opening anything.
struct FinishFixture {
  FinishFixture() {
    fs::create_directories(downloads);
    fs::create_directories(staging_folder);
    fs::create_directories(sessions->root());
    fs::create_directories(looks->folder());
    // The wall time is fixed, so the quarantine value carries a known timestamp.
    clock.set_wall(0x65000000);
  }

  // Staging always uses the same path with owner read/write only, so each finish stages afresh.
  fs::path stage(std::string_view bytes) {
    const fs::path p = staging_folder / "job.part";
    write_file(p, bytes);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

  // Each call gets a new context and job, and always stages the 11 bytes "hello bytes". The
  // default MoveSystem makes the real link and copy calls.
  DownloadStatus finish(const StartReq& req, std::string name, const MoveSystem& system = {}) {
    DownloadContext ctx;
    ctx.downloads_folder = downloads;
    ctx.sessions = sessions;
    ctx.looks = looks;
    ctx.clock = &clock;
    ctx.notify = [this](std::string_view t, std::string_view b) {
      notes.push_back(std::string(t) + ": " + std::string(b));
    };
    DownloadJob job(1);
    FinishInput in{"job",           stage("hello bytes"),
                   std::move(name), &req,
                   "client",        DeliveredFile{std::string(kDigest), true}};
    finish_download(ctx, job, in, system);
    // finish_download has returned by now, so the snapshot is the final status.
    return job.snapshot();
  }

  TempDir dir;
  fs::path downloads = dir / "Downloads";
  fs::path staging_folder = dir / "downloads.noindex";
  ManualClock clock;
  std::vector<fs::path> opened;
  // The open callback only records the path and reports success.
  std::shared_ptr<Sessions> sessions =
      std::make_shared<Sessions>(dir / "sessions.noindex", [this](const fs::path& p) -> Status {
        opened.push_back(p);
        return {};
      });
  std::optional<std::string> preview_error;
  std::shared_ptr<Looks> looks = std::make_shared<Looks>(
      dir / "looks.noindex",
      [this](const fs::path&, const std::string&, std::shared_ptr<PreviewCopyGuard> g) -> Status {
        // A set preview_error makes the preview fail. Otherwise the guard is kept, and dropping it
        // later removes the preview copy.
        if (preview_error) return fail(*preview_error);
        guards.push_back(std::move(g));
        return {};
      });
  std::vector<std::shared_ptr<PreviewCopyGuard>> guards;
  std::vector<std::string> notes;
};

TEST(DownloadFinish, CandidateNames) {
  // n = 0 gives the name unchanged.
  EXPECT_EQ(candidate_file_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(candidate_file_name("report.pdf", 2), "report (2).pdf");
  // The number goes before the last dot only. A name with no dot, or only a leading dot, gets it
  // at the end.
  EXPECT_EQ(candidate_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(candidate_file_name("README", 1), "README (1)");
  EXPECT_EQ(candidate_file_name(".profile", 1), ".profile (1)");
  // This is "0081;", then the wall time as 8 zero-padded hex digits, then the app's name and ";".
  EXPECT_EQ(quarantine_value(0x65000000), "0081;65000000;Orvanta;");
  EXPECT_EQ(quarantine_value(0), "0081;00000000;Orvanta;");
}

TEST(DownloadFinish, SavesUnderTheFirstFreeNameWithTheQuarantineMark) {
  FinishFixture f;
  // Names 0 and 1 are taken, so the first free candidate is n = 2.
  write_file(f.downloads / "report.pdf", "1");
  write_file(f.downloads / "report (1).pdf", "2");
  const DownloadStatus s = f.finish(StartReq{}, "report.pdf");
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.stage, "save");
  EXPECT_EQ(s.file_name, "report (2).pdf");
  EXPECT_EQ(read_file(f.downloads / "report (2).pdf"), "hello bytes");
  // The saved file keeps the staged owner-only mode.
  EXPECT_EQ(mode_of(f.downloads / "report (2).pdf"), 0600u);
  // The staging file is gone because the file was moved, not duplicated.
  EXPECT_FALSE(fs::exists(f.staging_folder / "job.part"));
  EXPECT_EQ(getfattr(f.downloads / "report (2).pdf", "com.apple.quarantine"),
            "0081;65000000;Orvanta;");
  EXPECT_EQ(f.notes, std::vector<std::string>{"Download finished: It's in your Downloads folder."});
}

TEST(DownloadFinish, AThousandTakenNamesFail) {
  FinishFixture f;
  // All kMaxNameTries candidates, n = 0 to kMaxNameTries - 1, are taken, so no try is left.
  for (unsigned n = 0; n < kMaxNameTries; ++n)
    write_file(f.downloads / candidate_file_name("a.txt", n), "");
  const DownloadStatus s = f.finish(StartReq{}, "a.txt");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "Couldn't save into Downloads: no free file name");
  EXPECT_EQ(f.notes, std::vector<std::string>{"Download failed: It couldn't be saved."});
}

TEST(DownloadFinish, AnotherVolumeGetsAPrivateCopyAndAFailedCopyLeavesNothing) {
  // Each of these errno values from link counts as "can't hard-link here" and leads to the copy
  // path.
  for (int no_links : {EXDEV, EPERM, ENOTSUP, EMLINK}) {
    FinishFixture f;
    MoveSystem other_volume;
    // link_source fails every time with that errno, standing in for another volume.
    other_volume.link_source = [no_links](const char*, const char*) {
      errno = no_links;
      return -1;
    };
    write_file(f.downloads / "r.bin", "taken");
    const DownloadStatus s = f.finish(StartReq{}, "r.bin", other_volume);
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(s.file_name, "r (1).bin");
    EXPECT_EQ(read_file(f.downloads / "r (1).bin"), "hello bytes");
    EXPECT_EQ(mode_of(f.downloads / "r (1).bin"), 0600u);
    EXPECT_FALSE(fs::exists(f.staging_folder / "job.part"));
    // The two entries are r.bin and r (1).bin; a copy's temporary file would make a third.
    EXPECT_EQ(entries(f.downloads), 2u) << "no temporary file is left";

    MoveSystem midway = other_volume;
    // The copy writes four bytes and then fails, so a partial target exists until it is cleaned
    // up.
    midway.copy = [](int, int out) -> Status {
      EXPECT_EQ(::write(out, "half", 4), 4);
      return fail("No space left on device");
    };
    const DownloadStatus broken = f.finish(StartReq{}, "new.bin", midway);
    EXPECT_EQ(broken.state, "error");
    EXPECT_EQ(broken.error, "Couldn't save into Downloads: No space left on device");
    // Still two: neither new.bin nor any partial file is left.
    EXPECT_EQ(entries(f.downloads), 2u) << "nothing of the failed copy is left";
  }
}

TEST(DownloadFinish, OpensAWorkingCopyWithItsRecord) {
  struct Case {
    std::string base;
    std::string stored;
  };
  // An uppercase base digest is stored lowercased. An empty, short or non-hex base is replaced by
  // the delivered file's digest.
  const std::string upper(64, 'C');
  const Case cases[] = {{upper, std::string(64, 'c')},
                        {"", std::string(kDigest)},
                        {"xyz", std::string(kDigest)},
                        {std::string(64, 'g'), std::string(kDigest)}};
  for (const Case& c : cases) {
    FinishFixture f;
    // The record needs a signed-in user; without one, opening fails as the next test shows.
    f.sessions->set_open_files_user("usr_1");
    StartReq req;
    req.open = true;
    req.node_id = "fil_9";
    req.base_sha256 = c.base;
    const DownloadStatus s = f.finish(req, "notes.txt");
    ASSERT_EQ(s.state, "done") << s.error.value_or("");
    ASSERT_TRUE(s.open_id);
    const RecordRead record = read_record(f.sessions->root(), *s.open_id);
    ASSERT_EQ(record.state, RecordState::usable);
    EXPECT_EQ(record.meta.server_sha256, c.stored);
    EXPECT_EQ(record.meta.user, "usr_1");
    EXPECT_EQ(record.meta.node_id, "fil_9");
    // 11 is the length of "hello bytes".
    EXPECT_EQ(record.meta.size, 11u);
    const fs::path copy = record.folder / "notes.txt";
    EXPECT_EQ(f.opened, std::vector<fs::path>{copy});
    EXPECT_EQ(mode_of(record.folder), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    // A copy just made matches its record, so it reports no changes.
    EXPECT_FALSE(f.sessions->has_changes(*s.open_id, record.folder, record.meta).changed);
    // Opening a file sends no notification.
    EXPECT_TRUE(f.notes.empty());
  }
}

TEST(DownloadFinish, OpeningWhileSignedOutLeavesNoFolder) {
  FinishFixture f;
  StartReq req;
  req.open = true;
  const DownloadStatus s = f.finish(req, "notes.txt");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "Sign in again to open files.");
  // The refusal comes before any session folder is made.
  EXPECT_EQ(entries(f.sessions->root()), 0u);
}

TEST(DownloadFinish, APreviewTheWindowRefusesLeavesNoFolder) {
  FinishFixture f;
  StartReq req;
  req.look = true;
  const DownloadStatus shown = f.finish(req, "deck.pptx");
  EXPECT_EQ(shown.state, "done");
  EXPECT_EQ(entries(f.looks->folder()), 1u);
  // Dropping the only guard removes the preview copy and its folder.
  f.guards.clear();  // the window closed
  EXPECT_EQ(entries(f.looks->folder()), 0u);
  f.preview_error = "no viewer";
  const DownloadStatus refused = f.finish(req, "deck.pptx");
  EXPECT_EQ(refused.error, "Couldn't show the preview: no viewer");
  // A refused preview keeps no guard and leaves no folder.
  EXPECT_EQ(entries(f.looks->folder()), 0u);
}

TEST(DownloadFinish, BackupExclusionReadsBack) {
  TempDir dir;
  // Marks a folder as excluded from backup; the attribute read back must equal
  // backup_exclusion_value().
  exclude_from_backup(dir.path());
  EXPECT_EQ(getfattr(dir.path(), "com.apple.metadata:com_apple_backup_excludeItem"),
            backup_exclusion_value());
}

}  // namespace
}  // namespace orvanta::testing
