// The check-out record's reader and writer, the sweep, the change test and the /__open route,
// on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "device/computer_name.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "opens/open_routes.h"
#include "opens/session_meta.h"
#include "opens/sessions.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// The value stored as the record's sha256. These tests only compare it and never hash anything to
// it.
constexpr std::string_view kSha =
    "9f86d081884c7d659a2feb0ec5e19b3d5a4f1f1b3b6d61f7c1a1d7b2b8a1a1a1";

// mtime_ns is 2^64 + 5, which is 18446744073709551621, beyond any 64-bit integer, so the round
// trip checks that the full 128-bit value is written and read back.
Meta sample_meta() {
  Meta m;
  m.node_id = "fil_1";
  m.name = "report.pdf";
  m.sha256 = std::string(kSha);
  m.size = 4;
  m.opened_at = 1700000000;
  m.mtime_ns = (static_cast<u128>(1) << 64) + 5;
  m.server_sha256 = "";
  m.user = "usr_1";
  return m;
}

// Fields are written in struct order, with no spaces, and the empty server_sha256 is still
// written. Parsing the text gives back an equal Meta.
TEST(SessionMeta, WritesCompactJsonInFieldOrderAndReadsItBack) {
  const Meta m = sample_meta();
  const std::string text = write_session_meta(m).value();
  EXPECT_EQ(text, "{\"node_id\":\"fil_1\",\"name\":\"report.pdf\",\"sha256\":\"" +
                      std::string(kSha) +
                      "\",\"size\":4,\"opened_at\":1700000000,\"mtime_ns\":18446744073709551621,"
                      "\"server_sha256\":\"\",\"user\":\"usr_1\"}");
  EXPECT_EQ(parse_session_meta(text).value(), m);
}

// user and server_sha256 may be missing and unknown keys with nested values are skipped, but a
// repeated key refuses the record. size must be a non-negative plain integer: a negative value, a
// fraction, an exponent, a quoted number or 2^64 + 5 (which mtime_ns accepts) is refused. A
// missing mtime_ns, a wrong type for user, truncated text, a non-object and empty input all fail
// too.
TEST(SessionMeta, ReaderTable) {
  const std::string head = "{\"node_id\":\"n\",\"name\":\"a.txt\",\"sha256\":\"s\",";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {head + "\"size\":1,\"opened_at\":2,\"mtime_ns\":3}", true},  // no user, no server_sha256
      {head + "\"size\":1,\"opened_at\":2,\"mtime_ns\":3,\"extra\":{\"a\":[1,-2.5]}}", true},
      {head + "\"size\":1,\"opened_at\":2,\"mtime_ns\":3,\"size\":1}", false},  // repeated key
      {head + "\"size\":-1,\"opened_at\":2,\"mtime_ns\":3}", false},
      {head + "\"size\":1.5,\"opened_at\":2,\"mtime_ns\":3}", false},
      {head + "\"size\":1e3,\"opened_at\":2,\"mtime_ns\":3}", false},
      {head + "\"size\":18446744073709551621,\"opened_at\":2,\"mtime_ns\":3}", false},
      {head + "\"size\":1,\"opened_at\":2}", false},  // no mtime_ns
      {head + "\"size\":\"1\",\"opened_at\":2,\"mtime_ns\":3}", false},
      {head + "\"size\":1,\"opened_at\":2,\"mtime_ns\":3,\"user\":7}", false},
      {head + "\"size\":1,\"opened_at\":2,\"mtime_ns\":3", false},  // cut short
      {"[1]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_session_meta(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
    // None of the rows that parse carries user or server_sha256, so both must come back as empty
    // strings.
    if (parsed) {
      EXPECT_EQ(parsed->user, "");
      EXPECT_EQ(parsed->server_sha256, "");
    }
  }
}

// Each fixture has its own temporary directory, with the sessions root created inside it.
struct SessionsFixture {
  SessionsFixture() { fs::create_directories(root); }

  // A check-out folder with a working copy and its record, as a download leaves it.
  std::string check_out(std::string_view bytes, std::string user = "usr_1",
                        std::string name = "report.pdf", std::uint64_t opened_at = 100) {
    // The record is built from the file as written: the hash from file_sha256_hex and the time
    // from stat's st_mtim. The record therefore matches the copy until edit() rewrites it. node_id
    // takes the first four characters of the folder id.
    const std::string id = new_id();
    const fs::path folder = root / id;
    fs::create_directory(folder);
    write_file(folder / name, bytes);
    struct stat st {};
    ::stat((folder / name).c_str(), &st);
    Meta m;
    m.node_id = "fil_" + id.substr(0, 4);
    m.name = name;
    m.sha256 = file_sha256_hex(folder / name).value();
    m.size = bytes.size();
    m.opened_at = opened_at;
    m.mtime_ns = system_time_ns(st.st_mtim);
    m.user = std::move(user);
    EXPECT_TRUE(write_record_file(folder, m));
    return id;
  }

  // Rewrites the working copy so its bytes no longer match the hash in its record.
  void edit(const std::string& id, std::string_view bytes, std::string name = "report.pdf") {
    write_file(root / id / name, bytes);
  }

  // The opener records every path and fails with open_error when that is set. The hasher counts
  // its calls and runs during_hash first, so a test can change the file between the time check and
  // the hash.
  Sessions make() {
    return Sessions(
        root,
        [this](const fs::path& p) -> Status {
          opened.push_back(p);
          if (open_error) return fail(*open_error);
          return {};
        },
        [this](const fs::path& p) {
          ++hashes;
          if (during_hash) during_hash(p);
          return file_sha256_hex(p);
        });
  }

  TempDir dir;
  fs::path root = dir / "sessions.noindex";
  std::vector<fs::path> opened;
  std::optional<std::string> open_error;
  int hashes = 0;
  std::function<void(const fs::path&)> during_hash;
};

// A slash, a leading dot or 201 characters each make the stored name unsafe. read_record reports
// it as such and read_session_meta returns nothing for it.
TEST(SessionMeta, ARecordWithAnUnsafeNameIsRefused) {
  SessionsFixture f;
  for (std::string name : {std::string("a/b"), std::string(".x"), std::string(201, 'n')}) {
    const std::string id = new_id();
    fs::create_directory(f.root / id);
    Meta m = sample_meta();
    m.name = name;
    ASSERT_TRUE(write_record_file(f.root / id, m));
    EXPECT_EQ(read_record(f.root, id).state, RecordState::unsafe) << name;
    EXPECT_FALSE(f.make().read_session_meta(id).has_value());
  }
}

// A half-written temporary record is ignored by the reader. The next write replaces the record,
// leaves no temporary file and gives the record mode 0600.
TEST(SessionMeta, ACrashBetweenWriteAndRenameLeavesTheOldRecord) {
  SessionsFixture f;
  const std::string id = f.check_out("old!");
  const Meta before = read_record(f.root, id).meta;
  // What a crash after the write leaves: a temporary file beside the record.
  write_file(f.root / id / std::string(kRecordTempName), "{\"node_id\":");
  EXPECT_EQ(read_record(f.root, id).meta, before);
  Meta after = before;
  after.size = 99;
  ASSERT_TRUE(write_record_file(f.root / id, after));
  EXPECT_EQ(read_record(f.root, id).meta, after);
  EXPECT_FALSE(fs::exists(f.root / id / std::string(kRecordTempName)));
  struct stat st {};
  ASSERT_EQ(::stat((f.root / id / std::string(kRecordName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Removed, 4 in all: the unchanged copy, the user-less unchanged copy, the folder holding only an
// unreadable record and the folder with no record. Kept, 2 in all: the edited copy and the copy
// beside an unreadable record. The plain file, the directory link and the folder named "other" are
// neither removed nor counted.
TEST(Sessions, TheSweepRemovesUnchangedCopiesAndKeepsWhatMayHoldEdits) {
  SessionsFixture f;
  const std::string unchanged = f.check_out("same");
  const std::string changed = f.check_out("v1");
  f.edit(changed, "v2 with edits");
  const std::string nobody = f.check_out("mine", "");  // no user: kept only while changed
  const std::string unreadable = f.check_out("keep");
  write_file(f.root / unreadable / std::string(kRecordName), "{not json");
  const std::string only_record = new_id();
  write_file(f.root / only_record / std::string(kRecordName), "{not json");
  const std::string no_record = new_id();
  write_file(f.root / no_record / "x.txt", "x");
  // Ignored: a file named like a session, a link to a folder, a folder of another name.
  const std::string file_id = new_id();
  write_file(f.root / file_id, "file");
  const std::string link_id = new_id();
  // The link points at the edited session's folder. It must stay a link, and the folder it points
  // at is kept for its own edits.
  fs::create_directory_symlink(f.root / changed, f.root / link_id);
  fs::create_directory(f.root / "other");

  Sessions s = f.make();
  const SweepCounts counts = s.close_unchanged_sessions();
  EXPECT_EQ(counts.removed, 4u);
  EXPECT_EQ(counts.kept, 2u);
  EXPECT_FALSE(fs::exists(f.root / unchanged));
  EXPECT_TRUE(fs::exists(f.root / changed / "report.pdf"));
  EXPECT_FALSE(fs::exists(f.root / nobody));
  EXPECT_TRUE(fs::exists(f.root / unreadable / "report.pdf"));
  EXPECT_FALSE(fs::exists(f.root / only_record));
  EXPECT_FALSE(fs::exists(f.root / no_record));
  EXPECT_TRUE(fs::exists(f.root / file_id));
  EXPECT_TRUE(fs::is_symlink(f.root / link_id));
  EXPECT_TRUE(fs::exists(f.root / "other"));
}

// The folder gets mode 0700 and a CACHEDIR.TAG that begins with the fixed signature line. The
// backup-exclusion value is a binary property list whose length and leading bytes are pinned
// exactly.
TEST(Sessions, InitMakesAPrivateFolderThatBackupsSkip) {
  SessionsFixture f;
  const fs::path root = f.dir / "fresh" / "sessions.noindex";
  auto s = init_sessions(root, nullptr);
  ASSERT_TRUE(s);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(
      read_file(root / "CACHEDIR.TAG").starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
  const std::string plist = backup_exclusion_value();
  EXPECT_EQ(plist.size(), 61u);
  EXPECT_TRUE(plist.starts_with(std::string("bplist00\x5f\x10\x11", 11) + "com.apple.backupd"));
}

// Covers a dangling link and a link to a file sitting where the tag goes. In both cases init
// removes the link, writes a regular file with mode 0600 and logs the removal. The link target is
// never created and never overwritten.
TEST(Sessions, InitNeverWritesTheTagThroughALinkInItsPlace) {
  SessionsFixture f;
  const fs::path outside = f.dir / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "kept", "theirs");
  struct Case {
    const char* label;
    fs::path target;
  } cases[] = {{"a dangling link", outside / "planted"}, {"a link to a file", outside / "kept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = f.dir / c.label / "sessions.noindex";
    fs::create_directories(root);
    fs::create_symlink(c.target, root / "CACHEDIR.TAG");
    LogCapture log;
    ASSERT_TRUE(init_sessions(root, nullptr));
    EXPECT_FALSE(fs::is_symlink(root / "CACHEDIR.TAG"));
    EXPECT_TRUE(read_file(root / "CACHEDIR.TAG")
                    .starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
    struct stat st {};
    ASSERT_EQ(::stat((root / "CACHEDIR.TAG").c_str(), &st), 0);
    // 07777 also covers the setuid, setgid and sticky bits, so the tag must carry none of them.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(log.contains("removed a symbolic link in place of the backup tag"));
  }
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_EQ(read_file(outside / "kept"), "theirs");
}

// Hash counts traced: an unchanged time needs no hash (0). A new time with the same bytes needs
// one hash, then the memo answers (1). A write during the hash reports changed and stores no memo
// (2). The next call hashes again and finds the bytes unchanged (3). A deleted copy is reported
// missing and not changed.
TEST(Sessions, HasChangesHashesOnceForATouchAndNeverTrustsAFileThatMovedWhileHashed) {
  SessionsFixture f;
  const std::string id = f.check_out("same");
  Sessions s = f.make();
  // read_session_meta returns the session folder and its parsed record as a pair.
  const auto [folder, meta] = s.read_session_meta(id).value();
  EXPECT_FALSE(s.has_changes(id, folder, meta).changed);
  EXPECT_EQ(f.hashes, 0);
  // A new time, the same bytes: one hash, then the memo answers.
  const auto later = fs::last_write_time(folder / meta.name) + std::chrono::seconds(5);
  fs::last_write_time(folder / meta.name, later);
  EXPECT_FALSE(s.has_changes(id, folder, meta).changed);
  EXPECT_FALSE(s.has_changes(id, folder, meta).changed);
  EXPECT_EQ(f.hashes, 1);
  // The other app writes while the copy is hashed: changed, and no memo is kept.
  f.during_hash = [&](const fs::path& p) {
    fs::last_write_time(p, later + std::chrono::seconds(5));
  };
  fs::last_write_time(folder / meta.name, later + std::chrono::seconds(1));
  EXPECT_TRUE(s.has_changes(id, folder, meta).changed);
  f.during_hash = nullptr;
  EXPECT_FALSE(s.has_changes(id, folder, meta).changed);
  EXPECT_EQ(f.hashes, 3);
  fs::remove(folder / meta.name);
  const Changes gone = s.has_changes(id, folder, meta);
  EXPECT_TRUE(gone.missing);
  EXPECT_FALSE(gone.changed);
}

// Nothing is listed until a user is set. Files are ordered by opened_at, 100 before 300,
// regardless of check-out order, and the other user's file is left out. Setting the user to
// nullopt empties the watched list as well.
TEST(Sessions, ListsOnlyTheSignedInUsersFilesInOpeningOrder) {
  SessionsFixture f;
  const std::string late = f.check_out("a", "usr_1", "late.txt", 300);
  const std::string early = f.check_out("b", "usr_1", "early.txt", 100);
  f.check_out("c", "usr_2", "theirs.txt", 200);
  Sessions s = f.make();
  EXPECT_TRUE(s.list_open_files().empty());
  s.set_open_files_user("usr_1");
  const auto files = s.list_open_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, early);
  EXPECT_EQ(files[1].id, late);
  EXPECT_EQ(s.list_watched_sessions().size(), 2u);
  s.set_open_files_user(std::nullopt);
  EXPECT_TRUE(s.list_watched_sessions().empty());
}

// One row of the /__open table. reply is a substring the body must contain, and it is skipped when
// empty.
struct RouteCase {
  std::string method;
  std::string path;  // {own}, {foreign}, {none} stand for ids
  std::optional<std::string> query;
  std::string body;
  int status;
  std::string reply;  // a part of the body, or empty
};

// Each row starts from an edited copy and a clean copy of usr_1 plus one copy of usr_2. close-all
// closes only the clean copy unless discard is JSON true, which closes both. usr_2's copy is never
// counted and answers 404 as if it were not open. Only a query parameter exactly "discard=1" lets
// DELETE remove a changed copy; "discard=true" and "Discard=1" still give 409.
TEST(OpenRoute, EveryRowAnswersAsItShould) {
  const RouteCase cases[] = {
      {"GET", "/__open", {}, "", 200, "\"device\":\"Test Mac\""},
      {"GET", "/__open//", {}, "", 200, "\"files\":["},
      {"PUT", "/__open", {}, "", 405, "method not allowed"},
      {"GET", "/__open/close-all", {}, "", 405, "method not allowed"},
      {"POST", "/__open/close-alx", {}, "", 400, "bad session id"},
      {"POST", "/__open/close-all/x", {}, "", 400, "bad session id"},
      {"POST", "/__open/short", {}, "", 400, "bad session id"},
      {"DELETE", "/__open/{bad}", {}, "", 400, "bad session id"},
      {"GET", "/__open/{own}", {}, "", 405, "method not allowed"},
      {"GET", "/__open/{none}", {}, "", 404, "That file isn't open any more."},
      {"DELETE", "/__open/{foreign}", {"discard=1"}, "", 404, "That file isn't open any more."},
      {"DELETE", "/__open/{none}", {}, "", 404, "That file isn't open any more."},
      {"DELETE", "/__open/{own}/show", {}, "", 405, "method not allowed"},
      {"DELETE", "/__open/{own}", {}, "", 409, "\"changed\":true"},
      {"DELETE", "/__open/{own}", {"discard=true"}, "", 409, "This file has changes."},
      {"DELETE", "/__open/{own}", {"Discard=1"}, "", 409, "This file has changes."},
      {"DELETE", "/__open/{own}", {"x=2&discard=1"}, "", 204, ""},
      {"POST", "/__open/{own}/show", {}, "", 204, ""},
      {"POST", "/__open/{own}/shows", {}, "", 405, "method not allowed"},
      {"POST", "/__open/{foreign}/show", {}, "", 404, "That file isn't open any more."},
      {"POST", "/__open/close-all", {}, "{\"discard\":\"yes\"}", 200, "\"kept\":1"},
      {"POST", "/__open/close-all/", {}, "", 200, "\"closed\":1"},
      {"POST", "/__open/close-all", {}, "{\"discard\":true}", 200, "\"closed\":2,\"kept\":0"},
  };
  for (const RouteCase& c : cases) {
    SessionsFixture f;
    const std::string own = f.check_out("v1");
    f.edit(own, "v1 edited");
    f.check_out("clean");
    const std::string foreign = f.check_out("theirs", "usr_2");
    Sessions s = f.make();
    s.set_open_files_user("usr_1");
    ComputerName name(ComputerNameSource{f.dir / "none", [] { return std::string("Test Mac"); }});
    std::string path = c.path;
    // {none} is a fresh id that was never checked out. {bad} is 31 'a' characters followed by a
    // 'g', which the route refuses with 400 before any lookup.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{own}", own},
                              {"{foreign}", foreign},
                              {"{none}", new_id()},
                              {"{bad}", std::string(31, 'a') + 'g'}}) {
      if (auto at = path.find(key); at != std::string::npos) path.replace(at, key.size(), value);
    }
    Request request;
    request.method = c.method;
    request.path = path;
    request.query = c.query;
    request.body = WipedString(c.body);
    const Reply reply = open_files_reply(s, name, request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.query.value_or("");
    if (!c.reply.empty()) {
      EXPECT_NE(reply.body.find(c.reply), std::string::npos) << c.path << ": " << reply.body;
    }
    if (c.method == "DELETE" && c.status == 204) {
      EXPECT_FALSE(fs::exists(f.root / own));
    }
    // Refused and unknown requests must leave the other user's session on disk.
    if (c.status == 404 || c.status == 400) {
      EXPECT_TRUE(fs::exists(f.root / foreign));
    }
  }
}

// The listed file is dumped with its keys in alphabetical order and the save status nested under
// "save". show passes the working copy's path to the opener and turns an opener error into 409.
// Once the copy is deleted, show answers with the gone message instead.
TEST(OpenRoute, ListsFilesWithSortedKeysAndShowsThroughTheOpener) {
  SessionsFixture f;
  const std::string id = f.check_out("v1");
  Sessions s = f.make();
  s.set_open_files_user("usr_1");
  s.set_save_status(id, SaveStatus{"saved", 5, "ok", ""});
  ComputerName name(ComputerNameSource{f.dir / "none", [] { return std::string("Test Mac"); }});
  Request list{"GET", "/__open"};
  const auto body = nlohmann::json::parse(open_files_reply(s, name, list).body);
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(body["files"][0].dump(),
            "{\"changed\":false,\"id\":\"" + id +
                "\",\"missing\":false,\"name\":\"report.pdf\","
                "\"node_id\":\"fil_" +
                id.substr(0, 4) +
                "\",\"opened_at\":100,\"save\":{\"copy_name\":"
                "\"\",\"message\":\"ok\",\"saved_at\":5,\"state\":\"saved\"},\"size\":2}");

  Request show{"POST", "/__open/" + id + "/show"};
  f.open_error = "no app for this";
  const Reply refused = open_files_reply(s, name, show);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"no app for this\"}");
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], f.root / id / "report.pdf");
  fs::remove(f.root / id / "report.pdf");
  EXPECT_EQ(open_files_reply(s, name, show).body,
            "{\"error\":\"The open copy is gone: the other app moved or deleted it.\"}");
}

// Quotes and backslash escapes in PRETTY_HOSTNAME are undone, and comment lines and other keys are
// skipped. A 100-character name is cut to 80. A blank pretty name falls back to the host name with
// spaces trimmed. A missing file with no host name or an empty one gives "Computer". ComputerName
// asks its host source once and then answers from its cache.
TEST(ComputerName, PrettyHostnameElseTheHostNameElseMac) {
  TempDir dir;
  write_file(dir / "quoted",
             "# x\nPRETTY_HOSTNAME=\"Ann's \\\"Work\\\" Laptop\"\nCHASSIS=laptop\n");
  write_file(dir / "long", "PRETTY_HOSTNAME='" + std::string(100, 'z') + "'\n");
  write_file(dir / "blank", "PRETTY_HOSTNAME=\"  \"\n");
  const auto host = [](std::optional<std::string> name) { return [name] { return name; }; };
  EXPECT_EQ(read_computer_name({dir / "quoted", host("h")}), "Ann's \"Work\" Laptop");
  EXPECT_EQ(read_computer_name({dir / "long", host("h")}), std::string(80, 'z'));
  EXPECT_EQ(read_computer_name({dir / "blank", host(" build-box ")}), "build-box");
  EXPECT_EQ(read_computer_name({dir / "missing", host(std::nullopt)}), "Computer");
  EXPECT_EQ(read_computer_name({dir / "missing", host("")}), "Computer");
  int reads = 0;
  ComputerName once({dir / "missing", [&reads] {
                       ++reads;
                       return std::optional<std::string>("box");
                     }});
  EXPECT_EQ(once.get(), "box");
  EXPECT_EQ(once.get(), "box");
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace orvanta::testing
