// The autosave watcher's decisions, cycle by cycle on a manual clock: folders, stats and the
// tasks it starts are the test's own, so every cycle is a row of a table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "autosave/autosave.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

struct Watch {
  Watch() {
    IngestContext ingest;
    autosave = std::make_shared<AutoSave>(sessions, ingest, clock, clock);
    session.id = std::string(kId);
    session.node_id = "fil_1";
    session.name = "notes.txt";
    session.folder = dir.path();
    session.path = dir.path() / "notes.txt";
    session.size = 4;
    session.mtime_ns = 100;
    autosave->set_sources(WatchSources{
        .list = [this]() -> std::optional<std::vector<WatchedSession>> {
          if (listing_fails) return std::nullopt;
          return listed;
        },
        .in_use = [this](const std::filesystem::path&, std::string_view) { return in_use; },
        .stat = [this](const std::filesystem::path&) { return state; }});
    autosave->set_actions(WatchActions{.renew = [this](std::string, std::string) { ++renewals; },
                                       .save = [this](WatchedSession) { ++saves; },
                                       .checkin = [this](std::string) { ++checkins; }});
    listed = {session};
    state = CopyState{4, 100};
  }

  // One cycle at the clock's time, then the clock moves on by 2 seconds.
  void cycle() {
    autosave->watch_cycle(clock.monotonic_ms());
    clock.advance(2);
  }
  WatchEntry entry() const { return autosave->entry(kId).value_or(WatchEntry{}); }

  TempDir dir;
  ManualClock clock;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(dir.path(), nullptr);
  std::shared_ptr<AutoSave> autosave;
  WatchedSession session;
  std::vector<WatchedSession> listed;
  std::optional<CopyState> state;
  bool in_use = false;
  bool listing_fails = false;
  int renewals = 0;
  int saves = 0;
  int checkins = 0;
};

TEST(AutoSaveWatcher, AnEditIsWaitingThenSavedWhenItHoldsStill) {
  Watch w;
  w.cycle();
  EXPECT_EQ(w.saves, 0);
  w.state = CopyState{9, 200};
  w.cycle();  // first sight of the new state
  EXPECT_EQ(w.sessions->save_status(kId).value().state, "waiting");
  EXPECT_EQ(w.saves, 0);
  w.state = CopyState{10, 300};  // still changing
  w.cycle();
  EXPECT_EQ(w.saves, 0);
  w.cycle();  // the same state twice
  EXPECT_EQ(w.saves, 1);
  EXPECT_TRUE(w.entry().saving);
  w.cycle();  // the save runs: no second one
  EXPECT_EQ(w.saves, 1);
  w.autosave->end_save(kId);
  w.cycle();
  EXPECT_EQ(w.saves, 2);  // the record still differs (the task's save failed silently)
}

TEST(AutoSaveWatcher, MarkersThatComeAndGoWithoutEditsCheckInAfterFourSeconds) {
  struct Case {
    std::vector<bool> in_use;  // per cycle, 2 s apart
    int checkins;
  };
  const Case cases[] = {
      {{false, false, false, false}, 0},       // never seen in its app
      {{true, true, false, false}, 0},         // gone 2 s
      {{true, false, false, false}, 1},        // gone 4 s at the fourth cycle
      {{true, false, true, false, false}, 0},  // came back: the clock starts again
      {{true, false, true, false, false, false}, 1},
  };
  for (const Case& c : cases) {
    Watch w;
    for (bool in_use : c.in_use) {
      w.in_use = in_use;
      w.cycle();
    }
    EXPECT_EQ(w.checkins, c.checkins) << c.in_use.size();
    w.cycle();
    w.cycle();
    EXPECT_EQ(w.checkins, c.checkins == 0 && c.in_use[0] ? 1 : c.checkins);  // only once
  }
}

TEST(AutoSaveWatcher, AnEditedCopyIsNotCheckedInWhileItDiffers) {
  Watch w;
  w.in_use = true;
  w.cycle();
  w.in_use = false;
  w.state = CopyState{5, 101};
  for (int i = 0; i < 5; ++i) w.cycle();
  EXPECT_EQ(w.checkins, 0);
  EXPECT_EQ(w.saves, 1);
}

TEST(AutoSaveWatcher, RenewsAtOnceThenEvery300Seconds) {
  Watch w;
  w.autosave->watch_cycle(w.clock.monotonic_ms());
  EXPECT_EQ(w.renewals, 1);
  const std::uint64_t start = w.clock.monotonic_ms();
  w.clock.advance_ms(299'999);
  w.autosave->watch_cycle(w.clock.monotonic_ms());
  EXPECT_EQ(w.renewals, 1);
  w.clock.advance_ms(1);
  w.autosave->watch_cycle(w.clock.monotonic_ms());
  EXPECT_EQ(w.renewals, 2);
  EXPECT_EQ(w.entry().renewed_at, start + 300'000);
  w.state.reset();  // an unreadable copy still renews
  w.clock.advance(300);
  w.autosave->watch_cycle(w.clock.monotonic_ms());
  EXPECT_EQ(w.renewals, 3);
  w.listing_fails = true;  // a failed listing costs the cycle
  w.clock.advance(300);
  w.autosave->watch_cycle(w.clock.monotonic_ms());
  EXPECT_EQ(w.renewals, 3);
}

TEST(AutoSaveWatcher, BackOffSeriesStaysAt300Seconds) {
  const std::uint64_t expected[] = {10, 20, 40, 80, 160, 300, 300, 300};
  Watch w;
  w.cycle();
  for (std::uint64_t seconds : expected) {
    const std::uint64_t now = w.clock.monotonic_ms();
    w.autosave->record_save_failure(kId, 500, "server error 500");
    EXPECT_EQ(w.entry().retry_at, now + seconds * 1000);
  }
  EXPECT_EQ(w.entry().failures, 8u);
  const SaveStatus status = w.sessions->save_status(kId).value();
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.message, "Couldn't save it yet (server error 500). Trying again shortly.");

  // While the retry is pending nothing starts, then the next settled state does.
  Watch v;
  v.cycle();
  v.state = CopyState{7, 7};
  v.cycle();
  v.cycle();
  ASSERT_EQ(v.saves, 1);
  v.autosave->end_save(kId);
  v.autosave->record_save_failure(kId, 0, "disk");
  for (int i = 0; i < 5; ++i) v.cycle();  // 0 to 8 s of 10
  EXPECT_EQ(v.saves, 1);
  v.cycle();
  EXPECT_EQ(v.saves, 2);
}

TEST(AutoSaveWatcher, FailureTextsByStatus) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "Couldn't save it yet: disk full"},
      {401, "You're signed out: it saves once you sign in again."},
      {403, "Orvanta refused it: disk full"},
      {423, "Orvanta is locked: it saves once you unlock."},
      {502, "Couldn't save it yet (disk full). Trying again shortly."},
  };
  for (const auto& [status, text] : cases) {
    Watch w;
    w.autosave->record_save_failure(kId, status, "disk full");
    EXPECT_EQ(w.sessions->save_status(kId).value().message, text);
  }
}

TEST(AutoSaveWatcher, ARefusedOrAccessEndedStateIsHeldUntilTheCopyChanges) {
  Watch w;
  w.cycle();
  w.state = CopyState{7, 7};
  w.cycle();
  w.cycle();
  ASSERT_EQ(w.saves, 1);
  w.autosave->end_save(kId);
  w.autosave->record_save_failure(kId, 403, "read only");
  EXPECT_EQ(w.entry().last_saved, (CopyState{7, 7}));
  w.clock.advance(400);  // far past the back-off
  w.cycle();
  w.cycle();
  EXPECT_EQ(w.saves, 1);
  w.state = CopyState{8, 8};
  w.cycle();
  w.cycle();
  EXPECT_EQ(w.saves, 2);

  // The hold a renewal sets when access ended: nothing for a day, changed or not.
  Watch h;
  h.cycle();
  h.state = CopyState{7, 7};
  h.cycle();
  h.autosave->with_entry(kId, [&](WatchEntry& e) {
    e.last_saved = e.last_seen;
    e.retry_at = h.clock.monotonic_ms() + 86'400'000;
  });
  h.cycle();
  h.clock.advance(86'000);
  h.cycle();
  h.state = CopyState{8, 8};
  h.cycle();
  h.cycle();
  EXPECT_EQ(h.saves, 0);
  h.clock.advance(400);
  h.cycle();
  EXPECT_EQ(h.saves, 1);
}

TEST(AutoSaveWatcher, PruningKeepsARunningSaveSoNoSecondSaveStarts) {
  Watch w;
  w.cycle();
  w.state = CopyState{7, 7};
  w.cycle();
  w.cycle();
  ASSERT_EQ(w.saves, 1);
  w.listed.clear();  // the session drops out of the listing for a cycle
  w.cycle();
  ASSERT_TRUE(w.autosave->entry(kId).has_value());
  EXPECT_TRUE(w.entry().saving);
  w.listed = {w.session};
  w.cycle();
  w.cycle();
  EXPECT_EQ(w.saves, 1);
  // Without a save running, an unlisted entry goes.
  w.autosave->end_save(kId);
  w.listed.clear();
  w.cycle();
  EXPECT_FALSE(w.autosave->entry(kId).has_value());
}

TEST(AutoSaveWatcher, ACheckInHoldsTheFlagSoTheWatcherStartsNoSave) {
  Watch w;
  w.cycle();
  ASSERT_TRUE(w.autosave->try_begin_save(kId));  // as check_in takes it
  EXPECT_FALSE(w.autosave->try_begin_save(kId));
  {
    const SavingFlag flag(w.autosave, std::string(kId));
    w.state = CopyState{7, 7};
    for (int i = 0; i < 3; ++i) w.cycle();
    EXPECT_EQ(w.saves, 0);
  }
  EXPECT_FALSE(w.entry().saving);
  w.cycle();
  EXPECT_EQ(w.saves, 1);
  EXPECT_FALSE(w.autosave->try_begin_save(kId));  // the watcher's own save holds it now
}

TEST(AutoSaveMarkers, LinuxAndOfficeMarkersOfTheCopy) {
  const std::pair<std::string_view, bool> cases[] = {
      {"~$notes.txt", true},
      {"~$", true},
      {".~lock.notes.txt#", true},
      {".~lock.", true},
      {".~lock", false},
      {".notes.txt.swp", true},
      {".notes.txt.swo", true},
      {".notes.txt.swa", true},
      {".notes.txt.swz", false},
      {".other.txt.swp", false},
      {".#notes.txt", true},
      {".#other.txt", false},
      {".notes.txt.kate-swp", true},
      {"notes.txt", false},
      {".orvanta-snapshot", false},
      {".orvanta-session.json", false},
      {"~notes.txt", false},
  };
  for (const auto& [name, marker] : cases) {
    EXPECT_EQ(is_in_use_marker(name, "notes.txt"), marker) << name;
  }
}

TEST(AutoSaveMarkers, TheFolderReadNeverFollowsEmacsDanglingLink) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  EXPECT_FALSE(folder_shows_in_use(dir.path() / "a", "notes.txt"));
  std::filesystem::create_symlink("robin@host.1234:1700000000", dir.path() / "a" / ".#notes.txt");
  EXPECT_TRUE(folder_shows_in_use(dir.path() / "a", "notes.txt"));
  EXPECT_FALSE(folder_shows_in_use(dir.path() / "missing", "notes.txt"));
}

}  // namespace
}  // namespace orvanta::testing
