// Saving working copies, renewals and check-ins against the TLS fake: real check-out folders,
// the real encrypted upload (the fake decrypts what it stores) and the real record writes.
#include <gtest/gtest.h>

#include "autosave/autosave.h"
#include "base/ids.h"
#include "fakes/bounded_wait.h"
#include "fakes/temp_dir.h"
#include "ingest/ingest_fixture.h"
#include "opens/session_meta.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root for check-out folders, a Sessions over that root and an
// AutoSave wired to the fixture's ingest context, clock and a system timer. Tests build sessions
// with check_out, drive saves and check-ins, then read back the fake's nodes, its logged requests
// and the record on disk.
class AutoSaveTest : public IngestTest {
 protected:
  // AutoSaveStallTest passes other options through this parameter. The open-files user is the
  // fake's default user, the same id that check_out writes into each record's user field.
  explicit AutoSaveTest(IngestOptions options = quick_options()) : IngestTest(options) {
    sessions->set_open_files_user(service.default_user().id);
    // root and sessions are members, so they are built in declaration order after the base and
    // before this body runs; sessions already points at root here.
    autosave = std::make_shared<AutoSave>(sessions, context(), t.clock, system_timer());
    // This name comes back in version bodies and in edit locks, as the tests below check.
    autosave->set_device_name("robin-laptop");
  }

  // A check-out of a fake file holding original, as a download with "open" leaves it.
  WatchedSession check_out(std::string_view original, std::string name = "notes.txt") {
    // The node's size and hash match the bytes written to the copy. The server's base is therefore
    // current until a test changes it, as AStaleBaseBecomesACopyAndTheOriginalIsReleased does.
    const std::string node = service.add_file("", name, original.size(), "text/plain");
    service.api_state().update_node(node, [&](FakeNode& n) { n.sha256 = sha256_hex(original); });
    const std::string id = new_id();
    const fs::path folder = root.path() / id;
    fs::create_directories(folder);
    write_file(folder / name, original);
    // Size and mtime come from a real stat of the copy, so the record matches it exactly and an
    // untouched copy counts as unchanged.
    const CopyState state = stat_copy(folder / name).value();
    Meta meta;
    meta.node_id = node;
    meta.name = name;
    meta.sha256 = sha256_hex(original);
    meta.size = state.size;
    meta.opened_at = 1'700'000'000;
    meta.mtime_ns = state.mtime_ns;
    meta.user = service.default_user().id;
    // EXPECT lets the helper go on. A record that failed to write then also shows up as a failure
    // in find.
    EXPECT_TRUE(write_record_file(folder, meta));
    return find(id);
  }
  // On a miss it adds a non-fatal failure and returns an empty session, so the calling test runs
  // on with blank fields instead of stopping here.
  WatchedSession find(const std::string& id) const {
    for (const WatchedSession& w : sessions->list_watched_sessions()) {
      if (w.id == id) return w;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  // An edit as an editor saves it: new bytes and a later time.
  void edit(const WatchedSession& w, std::string_view bytes) {
    write_file(w.path, bytes);
    // Moving the mtime 5 s past whatever the write left makes the new stat differ from the
    // recorded one even when the bytes are the same, which ATouchedButUnchangedCopyUploadsNothing
    // needs.
    const auto later = fs::last_write_time(w.path) + std::chrono::seconds(5);
    fs::last_write_time(w.path, later);
  }
  Meta record(const std::string& id) const {
    // value() throws if the record can't be read; the Meta is the pair's second member.
    return sessions->read_session_meta(id).value().second;
  }

  // Runs a coroutine on the runtime's executor and blocks on its future through get_within. The
  // label and the request-count lambda are what get_within is given to describe a wait that does
  // not finish.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return get_within(
        boost::asio::co_spawn(t.runtime.executor(), std::move(task), boost::asio::use_future),
        "the save's result",
        [this] { return std::to_string(service.requests().size()) + " requests at the fake"; });
  }
  SaveResult save(const WatchedSession& w) { return run(save_working_copy(autosave, w)); }
  Status checkin(const std::string& id) { return run(check_in(autosave, id)); }

  // Only requests the fake logged on its API endpoint for exactly this path.
  std::vector<LoggedRequest> to(std::string_view path) const {
    return service.requests(Endpoint::api, path);
  }

  TempDir root;
  // Declared after root, so root's path exists when this initialiser runs.
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(root.path(), nullptr);
  std::shared_ptr<AutoSave> autosave;
};

TEST_F(AutoSaveTest, ASettledEditBecomesAVersionTheServiceDecrypted) {
  const WatchedSession w = check_out("first draft\n");
  const std::string edited = pattern(300'000, 'k');
  edit(w, edited);
  // ASSERT checks that the result holds no error and prints it if one is present; the next line
  // checks the value it holds.
  const SaveResult saved = save(w);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);

  const FakeNode node = service.node(w.node_id).value();
  // The fake stores a node's hash from what it decrypted, so a match means the encrypted upload
  // round-tripped the 300,000 edited bytes.
  EXPECT_EQ(node.sha256, sha256_hex(edited));  // the fake decrypted and checked these bytes
  const auto versions = to("/api/files/" + w.node_id + "/versions");
  ASSERT_EQ(versions.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(versions[0].body.value_or(""));
  // The version names the hash the edit started from, that of the checked-out original, not the
  // hash of the new bytes.
  EXPECT_EQ(body["base_sha256"], sha256_hex("first draft\n"));
  EXPECT_EQ(body["device"], "robin-laptop");
  EXPECT_EQ(body["session"], w.id);
  const auto plans = to("/api/upload-plans");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(plans[0].body.value_or(""))["files"][0]["node_id"], w.node_id);

  const Meta m = record(w.id);
  EXPECT_EQ(m.sha256, sha256_hex(edited));
  EXPECT_EQ(m.server_sha256, sha256_hex(edited));
  EXPECT_EQ(m.size, edited.size());
  // The record takes the copy's stat after the save, so the next watch cycle sees no change.
  EXPECT_EQ(m.mtime_ns, stat_copy(w.path)->mtime_ns);
  const SaveStatus status = sessions->save_status(w.id).value();
  EXPECT_EQ(status.state, "saved");
  EXPECT_EQ(status.saved_at, t.clock.unix_now());
  EXPECT_FALSE(fs::exists(w.folder / kSnapshotName));
  EXPECT_FALSE(sessions->has_changes(w.id, w.folder, m).changed);
}

TEST_F(AutoSaveTest, ATouchedButUnchangedCopyUploadsNothing) {
  const WatchedSession w = check_out("same\n");
  edit(w, "same\n");
  // The mtime moved but the bytes hash the same, so the save succeeds without an upload plan. The
  // record still takes the new mtime, as the check two lines below shows.
  ASSERT_TRUE(save(w).value());
  EXPECT_TRUE(to("/api/upload-plans").empty());
  EXPECT_EQ(sessions->save_status(w.id).value().state, "saved");
  EXPECT_EQ(record(w.id).mtime_ns, stat_copy(w.path)->mtime_ns);
  EXPECT_FALSE(fs::exists(w.folder / kSnapshotName));
}

TEST_F(AutoSaveTest, AStaleBaseBecomesACopyAndTheOriginalIsReleased) {
  const WatchedSession w = check_out("v1\n", "plan.txt");
  // The server's hash now differs from the record's base, as if someone else saved a version after
  // the check-out.
  service.api_state().update_node(w.node_id,
                                  [](FakeNode& n) { n.sha256 = sha256_hex("v2 by someone\n"); });
  edit(w, "my edit\n");
  ASSERT_TRUE(save(w).value());

  const Meta m = record(w.id);
  // The save created a new node and the record now names it instead of the original.
  ASSERT_NE(m.node_id, w.node_id);
  const FakeNode copy = service.node(m.node_id).value();
  // The copy's name puts " (edited copy)" before the extension: "plan.txt" becomes "plan (edited
  // copy).txt".
  EXPECT_EQ(copy.name, "plan (edited copy).txt");
  EXPECT_EQ(copy.sha256, sha256_hex("my edit\n"));
  EXPECT_EQ(service.node(w.node_id)->sha256, sha256_hex("v2 by someone\n"));
  EXPECT_EQ(sessions->save_status(w.id)->copy_name, "plan (edited copy).txt");
  const auto releases = service.uploads().releases();
  ASSERT_EQ(releases.size(), 1u);
  // The original's lock is released with the session in the query once its edit has gone to the
  // copy.
  EXPECT_EQ(releases[0], std::make_pair(w.node_id, "session=" + w.id));

  // The check-in then releases the copy, the node the record names now.
  ASSERT_TRUE(checkin(w.id));
  ASSERT_EQ(service.uploads().releases().size(), 2u);
  EXPECT_EQ(service.uploads().releases()[1].first, m.node_id);
  EXPECT_FALSE(fs::exists(w.folder));
}

TEST_F(AutoSaveTest, RefusalsAreReadFromTheirJobAndA403HoldsTheContent) {
  const WatchedSession w = check_out("original\n");
  edit(w, "edited\n");
  autosave->with_entry(
      w.id, [&](WatchEntry& e) { e.last_seen = stat_copy(w.path); }, true);
  service.set_reply("POST", "/api/files/" + w.node_id + "/versions",
                    FakeReply{403,
                              {{"content-type", "application/json"}},
                              R"({"detail":"you may only view this file"})"});
  const std::uint64_t now = t.clock.monotonic_ms();
  const SaveResult saved = save(w);
  ASSERT_FALSE(saved);
  EXPECT_EQ(sessions->save_status(w.id)->message,
            "Orvanta refused it: you may only view this file");
  const WatchEntry e = autosave->entry(w.id).value();
  // A 403 holds this exact state as last_saved, so the same content is not tried again until the
  // copy changes.
  EXPECT_EQ(e.last_saved, stat_copy(w.path));
  // 10,000 ms is the first back-off step after one failure.
  EXPECT_EQ(e.retry_at, now + 10'000);
  EXPECT_EQ(record(w.id).sha256, sha256_hex("original\n"));

  // A plan refused for the one file: its refusal (413, fallback) is read from jobs[0].
  service.uploads().set_options(FakeUploadOptions{.max_size = 3});
  ASSERT_FALSE(save(w));
  EXPECT_EQ(sessions->save_status(w.id)->message,
            "Couldn't save it yet (the Orvanta server doesn't take saved edits yet). Trying again "
            "shortly.");
  // The refusal from the 403 and the refused plan make two failures in a row.
  EXPECT_EQ(autosave->entry(w.id)->failures, 2u);
}

TEST_F(AutoSaveTest, AFailedRecordWriteGivesOnePostThenBackOff) {
  const WatchedSession w = check_out("original\n");
  edit(w, "edited once\n");
  autosave->with_entry(
      w.id, [](WatchEntry&) {}, true);
  // A directory where the record's temporary file goes: the record can't be written.
  fs::create_directories(w.folder / kRecordTempName);
  const std::uint64_t now = t.clock.monotonic_ms();
  ASSERT_FALSE(save(w));
  EXPECT_EQ(to("/api/files/" + w.node_id + "/versions").size(), 1u);
  WatchEntry e = autosave->entry(w.id).value();
  EXPECT_EQ(e.failures, 1u);
  EXPECT_EQ(e.retry_at, now + 10'000);
  // accepted keeps the hash the server took, so the retry can finish the record without uploading
  // again.
  ASSERT_TRUE(e.accepted.has_value());
  EXPECT_EQ(e.accepted->sha256, sha256_hex("edited once\n"));
  EXPECT_EQ(sessions->save_status(w.id)->state, "error");

  fs::remove(w.folder / kRecordTempName);
  ASSERT_TRUE(save(w).value());
  // The retry only writes the record: the version and plan counts stay at one each.
  EXPECT_EQ(to("/api/files/" + w.node_id + "/versions").size(), 1u);  // no second upload
  EXPECT_EQ(to("/api/upload-plans").size(), 1u);
  EXPECT_EQ(record(w.id).sha256, sha256_hex("edited once\n"));
  e = autosave->entry(w.id).value();
  EXPECT_EQ(e.failures, 0u);
  // A successful save resets the failure count and clears the accepted upload.
  EXPECT_FALSE(e.accepted.has_value());
}

TEST_F(AutoSaveTest, AWriteBetweenTheHashAndTheStatIsKeptAsAChange) {
  // The hasher writes to the copy right after hashing it, as an editor saving again would.
  std::atomic<bool> write_after_hash{false};
  // The third constructor argument replaces the hasher. This Sessions shares root with the
  // fixture's sessions, so record() reads what it writes.
  auto hashing = std::make_shared<Sessions>(root.path(), nullptr, [&](const fs::path& path) {
    std::optional<std::string> digest = file_sha256_hex(path);
    // exchange(false) makes the extra write happen only on the first hash after the flag is set.
    if (write_after_hash.exchange(false)) {
      write_file(path, "edited, then edited again\n");
      // The 9 s step ensures the stat taken after hashing differs from the stat of the bytes that
      // were hashed.
      fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(9));
    }
    return digest;
  });
  hashing->set_open_files_user(service.default_user().id);
  const WatchedSession w = check_out("original\n");
  edit(w, "edited\n");
  const Meta before = record(w.id);
  write_after_hash = true;
  ASSERT_TRUE(update_session_meta(*hashing, w.id, sha256_hex("edited\n")));
  const Meta after = record(w.id);
  // The server's hash is taken as given, while the local hash and mtime stay at their earlier
  // values because the copy moved between the hash and the stat.
  EXPECT_EQ(after.server_sha256, sha256_hex("edited\n"));
  EXPECT_EQ(after.sha256, before.sha256);  // not counted as in step
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  EXPECT_TRUE(hashing->has_changes(w.id, w.folder, after).changed);
  // A hash that is not well formed is rejected before any write.
  EXPECT_EQ(update_session_meta(*hashing, w.id, "xyz").error(), "bad sha256");
}

TEST_F(AutoSaveTest, CheckInSavesPendingEditsThenRemovesTheFolderAndReleases) {
  const WatchedSession w = check_out("original\n");
  edit(w, "edited just now\n");
  // The check-in saves the pending edit first; only then do the folder, the lock and the watcher's
  // entry go.
  ASSERT_TRUE(checkin(w.id));
  EXPECT_EQ(service.node(w.node_id)->sha256, sha256_hex("edited just now\n"));
  EXPECT_EQ(to("/api/files/" + w.node_id + "/versions").size(), 1u);
  EXPECT_FALSE(fs::exists(w.folder));
  ASSERT_EQ(service.uploads().releases().size(), 1u);
  EXPECT_EQ(service.uploads().releases()[0].second, "session=" + w.id);
  EXPECT_FALSE(autosave->entry(w.id).has_value());

  // Unchanged: no upload, the folder goes and the lock is released.
  const WatchedSession u = check_out("untouched\n");
  ASSERT_TRUE(checkin(u.id));
  EXPECT_TRUE(to("/api/files/" + u.node_id + "/versions").empty());
  EXPECT_FALSE(fs::exists(u.folder));
  EXPECT_EQ(service.uploads().releases().size(), 2u);

  // A fresh id has no session, so the check-in refuses with the not-checked-out text.
  EXPECT_EQ(checkin(new_id()).error(), "This file isn't checked out to you on this computer.");
}

TEST_F(AutoSaveTest, ACheckInThatCannotSaveKeepsTheCopyCheckedOut) {
  const WatchedSession w = check_out("original\n");
  edit(w, "edited\n");
  // A 404 on the version post makes the save inside the check-in fail.
  service.set_reply(
      "POST", "/api/files/" + w.node_id + "/versions",
      FakeReply{404, {{"content-type", "application/json"}}, R"({"detail":"Not Found"})"});
  const Status done = checkin(w.id);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Couldn't save your changes, so it stays checked out: "))
      << done.error();
  EXPECT_TRUE(fs::exists(w.path));
  EXPECT_TRUE(service.uploads().releases().empty());
  // The failed check-in drops its saving flag, so the watcher can try the save again later.
  EXPECT_FALSE(autosave->entry(w.id)->saving);
}

TEST_F(AutoSaveTest, ACopyReplacedByALinkIsNeverFollowedNorUploaded) {
  // The check-in route below uses this saver.
  t.app.autosave = autosave;
  write_file(root.path() / "secret", "someone else's secret\n");
  struct Case {
    const char* label;
    std::string target;  // relative: beside the copy in its check-out folder
  } cases[] = {
      {"a file outside", (root.path() / "secret").string()},
      {"a file in the same folder", "notes-old.txt"},
      {"nothing", (root.path() / "missing").string()},
  };
  // The three targets are an absolute file outside the folder, a relative sibling in the same
  // folder and a path that does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WatchedSession w = check_out("original\n");
    write_file(w.folder / "notes-old.txt", "an older draft\n");
    fs::remove(w.path);
    fs::create_symlink(c.target, w.path);
    // The watcher's change test sees the link itself, as the save does.
    EXPECT_TRUE(sessions->has_changes(w.id, w.folder, record(w.id)).changed);
    // stat_copy looks at the link itself, so it differs from the recorded state even when the
    // target would be unreadable.
    EXPECT_NE(stat_copy(w.path), (CopyState{w.size, w.mtime_ns}));

    const Reply r = t.route("POST", "/__open/" + w.id + "/checkin");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json_of(r),
              nlohmann::json({{"error",
                               "Couldn't save your changes, so it stays checked out: the "
                               "working copy was replaced by a link"},
                              {"kept", true}}));
    EXPECT_TRUE(fs::is_symlink(w.path));
    EXPECT_FALSE(fs::exists(w.folder / kSnapshotName));
    EXPECT_EQ(sessions->save_status(w.id).value().message,
              "Couldn't save it yet: the working copy was replaced by a link");
  }
  // Across all three cases nothing was planned for upload and no lock was released.
  EXPECT_TRUE(to("/api/upload-plans").empty());
  EXPECT_TRUE(service.uploads().releases().empty());
}

TEST_F(AutoSaveTest, CheckInRouteRepliesAndChecksItsPath) {
  t.app.autosave = autosave;
  const WatchedSession w = check_out("original\n");
  const Reply ok = t.route("POST", "/__open/" + w.id + "/checkin");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"checked_in":true})");
  // The first check-in removed the session, so a second one is refused and reported as kept.
  const Reply gone = t.route("POST", "/__open/" + w.id + "/checkin");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(json_of(gone)["kept"], true);
  for (const std::string& path :
       {"/__open/" + w.id.substr(1) + "/checkin", "/__open/" + w.id + "0/checkin"}) {
    const Reply bad = t.route("POST", path);
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body, R"({"error":"bad session id"})");
  }
}

TEST_F(AutoSaveTest, RenewalsAndReleasesSendOnlyCheckedIds) {
  const WatchedSession w = check_out("original\n");
  run(renew_checkout_task(autosave, w.node_id, w.id));
  // The renewal created an edit lock that names this device and session.
  const FakeEditLock lock = service.uploads().edit_locks().at(w.node_id);
  EXPECT_EQ(lock.device, "robin-laptop");
  EXPECT_EQ(lock.session, w.id);

  const std::size_t before = service.requests().size();
  // The node ids "fil_a-b" and "../x" fail the check, so neither the renewal nor the releases send
  // any request, as the unchanged count below shows.
  run(renew_checkout_task(autosave, "fil_a-b", w.id));
  run(release_checkout(autosave, "fil_a-b", w.id));
  run(release_checkout(autosave, "../x", w.id));
  EXPECT_EQ(service.requests().size(), before);
  // A bad session id still releases the valid node, only without the session query.
  run(release_checkout(autosave, w.node_id, "bad.id"));
  ASSERT_EQ(service.uploads().releases().size(), 1u);
  EXPECT_EQ(service.uploads().releases()[0].second, "");  // no query for an unusable id
}

TEST_F(AutoSaveTest, AccessEndedRemovesAnUnchangedCopyAndHoldsAChangedOneForADay) {
  const WatchedSession u = check_out("untouched\n");
  autosave->with_entry(
      u.id, [](WatchEntry&) {}, true);
  // A 404 on the renewal ends access. The copy is unchanged, so its folder and its entry are
  // removed.
  service.set_reply(
      "POST", "/api/files/" + u.node_id + "/edit",
      FakeReply{404, {{"content-type", "application/json"}}, R"({"detail":"Not Found"})"});
  run(renew_checkout_task(autosave, u.node_id, u.id));
  EXPECT_FALSE(fs::exists(u.folder));
  EXPECT_FALSE(autosave->entry(u.id).has_value());

  const WatchedSession c = check_out("original\n");
  edit(c, "edited\n");
  autosave->with_entry(
      c.id, [&](WatchEntry& e) { e.last_seen = stat_copy(c.path); }, true);
  // A 403 on the renewal while the copy differs keeps the copy on disk.
  service.set_reply("POST", "/api/files/" + c.node_id + "/edit",
                    FakeReply{403, {{"content-type", "application/json"}}, R"({"detail":"no"})"});
  const std::uint64_t now = t.clock.monotonic_ms();
  run(renew_checkout_task(autosave, c.node_id, c.id));
  EXPECT_TRUE(fs::exists(c.path));
  const WatchEntry e = autosave->entry(c.id).value();
  // 86,400,000 ms is one day: no save is tried for that long.
  EXPECT_EQ(e.retry_at, now + 86'400'000);
  EXPECT_EQ(e.last_saved, stat_copy(c.path));
  EXPECT_EQ(sessions->save_status(c.id)->message,
            "Your access to this file has ended, so your changes can't be saved to Orvanta. They "
            "stay on this computer until you press Done.");
}

TEST_F(AutoSaveTest, AnEditorsSessionIsSavedAsAVersionThenCheckedInWhenItCloses) {
  // With spawning actions, watch cycles start real renew, save and check-in tasks instead of
  // counting them.
  autosave->set_actions(spawning_actions(autosave));
  const WatchedSession w = check_out("original\n");
  auto cycle = [&] {
    autosave->watch_cycle(t.clock.monotonic_ms());
    // Each cycle moves the clock on by 2 s, so the check-in after four seconds comes two cycles
    // after the one that sees the editor gone.
    t.clock.advance(2);
  };
  // vim opens it: its swap file appears, the edit is written, later the swap file goes.
  write_file(w.folder / ".notes.txt.swp", "swap");
  cycle();
  ASSERT_TRUE(eventually([&] { return service.uploads().edit_locks().contains(w.node_id); }));
  edit(w, "written by the editor\n");
  // The first cycle that sees the new stat only marks it waiting; the next cycle with the same
  // stat starts the save.
  cycle();
  EXPECT_EQ(sessions->save_status(w.id)->state, "waiting");
  cycle();
  ASSERT_TRUE(eventually([&] { return !autosave->entry(w.id)->saving; }));
  EXPECT_EQ(service.node(w.node_id)->sha256, sha256_hex("written by the editor\n"));
  EXPECT_EQ(sessions->save_status(w.id)->state, "saved");
  cycle();
  EXPECT_TRUE(fs::exists(w.folder));  // still open in the editor
  fs::remove(w.folder / ".notes.txt.swp");
  for (int i = 0; i < 3; ++i) cycle();  // closed at the first, checked in 4 s later
  ASSERT_TRUE(eventually([&] { return !fs::exists(w.folder); }));
  ASSERT_TRUE(eventually([&] { return !service.uploads().releases().empty(); }));
  EXPECT_EQ(service.uploads().releases()[0], std::make_pair(w.node_id, "session=" + w.id));
  // Only one version was posted: the check-in found nothing left to save.
  EXPECT_EQ(to("/api/files/" + w.node_id + "/versions").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !autosave->entry(w.id).has_value(); }));
}

// A storage stall, with the saver's clock in the test's hands.
class AutoSaveStallTest : public AutoSaveTest {
 protected:
  // Storage may take its time: only the saver's own stall limit gives up.
  static IngestOptions patient() {
    IngestOptions o = quick_options();
    // The storage transport's own low-speed limit stretches to 600 s, well past the saver's 120 s
    // stall limit, so only the saver can end the upload.
    o.storage_low_speed = {1, std::chrono::seconds(600)};
    return o;
  }
  AutoSaveStallTest() : AutoSaveTest(patient()) {
    // Replaces the base's saver with one that reuses its ingest context and takes its stall timer
    // from stall_clock. stall_clock is a member of this class and is built before this body runs.
    autosave = std::make_shared<AutoSave>(sessions, autosave->ingest(), t.clock, stall_clock);
  }
  ManualClock stall_clock;
};

TEST_F(AutoSaveStallTest, AnUploadWithoutProgressFor120SecondsIsCancelled) {
  const WatchedSession w = check_out("original\n");
  edit(w, "edited\n");
  autosave->with_entry(
      w.id, [](WatchEntry&) {}, true);
  // Every storage PUT stalls once its bytes are handed over.
  service.fault_storage("*", Fault{.stall = true}, "PUT");
  // Spawned without run(), because run() would block on a result that cannot come while the stall
  // clock stands still.
  auto result = boost::asio::co_spawn(t.runtime.executor(), save_working_copy(autosave, w),
                                      boost::asio::use_future);
  // Every byte is handed over (sent), and then nothing more moves.
  ASSERT_TRUE(eventually([&] {
    // Each poll moves the stall clock by 100 ms, so time does not pass in jumps before the upload
    // has started.
    stall_clock.advance_ms(100);
    return t.app.ingest->job_count() == 1 && service.requests(Endpoint::storage).size() >= 1;
  }));
  // 121 s without progress passes the 120 s stall limit.
  stall_clock.advance(121);
  ASSERT_TRUE(eventually([&] {
    stall_clock.advance_ms(100);
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  const SaveResult saved = result.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "the upload stalled");
  EXPECT_EQ(sessions->save_status(w.id)->message, "Couldn't save it yet: the upload stalled");
  // The cancelled upload leaves no job behind in the ingest queue.
  EXPECT_EQ(t.app.ingest->job_count(), 0u);
  EXPECT_FALSE(fs::exists(w.folder / kSnapshotName));
}

}  // namespace
}  // namespace orvanta::testing
