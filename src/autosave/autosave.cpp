/*
 * Watches checked-out file copies, saving changed ones and checking them in once the editing app
 * has closed them. autosave_watcher runs watch_cycle every two seconds on a blocking worker. Each
 * cycle lists the sessions and reads markers and file stats outside the lock. Then, under
 * table_mutex_, it updates each id's WatchEntry and fires the renew, save and check-in actions,
 * which spawn coroutines through a weak pointer. The saving flag stops a second save of an id
 * while one runs. record_save_failure stores an error status and a retry time.
 */
#include "autosave/autosave.h"

#include <dirent.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/backoff.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unique_dir.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kCycleMs = 2000;
constexpr std::uint64_t kRenewSeconds = 300;
// elapsed_seconds truncates, so 3,999 ms counts as 3 and is not yet enough.
constexpr std::uint64_t kClosedSeconds = 3;  // more than this: 4 whole seconds or more

std::uint64_t elapsed_seconds(std::uint64_t since_ms, std::uint64_t now_ms) {
  // A clock that has not advanced, or reads earlier, gives 0.
  return now_ms > since_ms ? (now_ms - since_ms) / 1000 : 0;
}

}  // namespace

WatchActions spawning_actions(const std::weak_ptr<AutoSave>& weak) {
  auto spawn = [weak](auto make) {
    const std::shared_ptr<AutoSave> self = weak.lock();
    // Once the AutoSave is gone, or it has no runtime, the action is dropped without running.
    if (!self || !self->ingest().runtime) return;
    asio::co_spawn(self->ingest().runtime->executor(), make(self), asio::detached);
  };
  WatchActions actions;
  actions.renew = [spawn](std::string node_id, std::string id) {
    // make runs inside spawn before it returns, so the moved arguments are taken while the
    // action's parameters still exist.
    spawn([&](std::shared_ptr<AutoSave> self) {
      return renew_checkout_task(std::move(self), std::move(node_id), std::move(id));
    });
  };
  actions.save = [spawn](WatchedSession session) {
    spawn([&](std::shared_ptr<AutoSave> self) {
      return autosave_task(std::move(self), std::move(session));
    });
  };
  actions.checkin = [spawn](std::string id) {
    spawn([&](std::shared_ptr<AutoSave> self) {
      return auto_checkin_task(std::move(self), std::move(id));
    });
  };
  return actions;
}

std::uint64_t backoff_seconds(std::uint32_t failures) {
  // The delay for this failure count comes from Backoff with 5 s and 300 s bounds and is cut to
  // whole seconds.
  constexpr Backoff kSaveRetry{std::chrono::seconds(5), std::chrono::seconds(300)};
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kSaveRetry.delay(failures)).count());
}

bool is_in_use_marker(std::string_view entry, std::string_view copy_name) {
  // These two prefixes mark any file in the folder as in use, whatever copy_name is.
  if (entry.starts_with("~$") || entry.starts_with(".~lock.")) return true;
  if (copy_name.empty()) return false;
  const std::string dotted = "." + std::string(copy_name);
  if (entry == ".#" + std::string(copy_name)) return true;
  if (entry == dotted + ".kate-swp") return true;
  // vim: .swp first, then .swo, .swn … down to .swa for further sessions.
  if (entry.size() == dotted.size() + 4 && entry.starts_with(dotted)) {
    const std::string_view ext = entry.substr(dotted.size());
    // For copy_name "a.docx", ".a.docx.swp" has ext ".swp", and 'p' lies in a..p, so it matches;
    // ".a.docx.swx" does not.
    return ext.starts_with(".sw") && ext[3] >= 'a' && ext[3] <= 'p';
  }
  return false;
}

bool folder_shows_in_use(const std::filesystem::path& folder, std::string_view copy_name) {
  UniqueDir dir(::opendir(folder.c_str()));
  // A folder that cannot be opened counts as not in use.
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_in_use_marker(entry->d_name, copy_name)) return true;
  }
  return false;
}

std::optional<CopyState> stat_copy(const std::filesystem::path& path) {
  struct stat st {};
  // The copy itself: a link in its place is a change (which the save then refuses), never what
  // it points to.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Size and modification time together form the state compared with the session's recorded
  // values.
  return CopyState{static_cast<std::uint64_t>(st.st_size), system_time_ns(st.st_mtim)};
}

AutoSave::AutoSave(std::shared_ptr<Sessions> sessions, IngestContext ingest, const Clock& clock,
                   Timer& timer, std::shared_ptr<ComputerName> computer_name,
                   AutoSaveOptions options)
    : sessions_(std::move(sessions)),
      ingest_(std::move(ingest)),
      clock_(clock),
      timer_(timer),
      computer_name_(std::move(computer_name)),
      options_(options) {
  sources_.list = [s = sessions_]() -> std::optional<std::vector<WatchedSession>> {
    return s->list_watched_sessions();
  };
  sources_.in_use = folder_shows_in_use;
  sources_.stat = stat_copy;
}

void AutoSave::set_sources(WatchSources sources) {
  sources_ = std::move(sources);
}

void AutoSave::set_actions(WatchActions actions) {
  actions_ = std::move(actions);
}

std::string AutoSave::device_name() const {
  std::lock_guard lock(device_mutex_);
  // An empty string until a name has been set.
  return device_name_.value_or(std::string());
}

void AutoSave::set_device_name(std::string name) {
  std::lock_guard lock(device_mutex_);
  device_name_ = std::move(name);
}

std::optional<WatchEntry> AutoSave::entry(std::string_view id) const {
  std::lock_guard lock(table_mutex_);
  const auto it = watch_table_.find(id);
  if (it == watch_table_.end()) return std::nullopt;
  return it->second;
}

bool AutoSave::with_entry(std::string_view id, const std::function<void(WatchEntry&)>& change,
                          bool insert) {
  std::lock_guard lock(table_mutex_);
  auto it = watch_table_.find(id);
  if (it == watch_table_.end()) {
    if (!insert) return false;
    it = watch_table_.emplace(std::string(id), WatchEntry{}).first;
  }
  // change runs while table_mutex_ is held.
  change(it->second);
  return true;
}

void AutoSave::remove_entry(std::string_view id) {
  std::lock_guard lock(table_mutex_);
  if (auto it = watch_table_.find(id); it != watch_table_.end()) watch_table_.erase(it);
}

bool AutoSave::try_begin_save(std::string_view id) {
  std::lock_guard lock(table_mutex_);
  auto it = watch_table_.find(id);
  if (it == watch_table_.end()) it = watch_table_.emplace(std::string(id), WatchEntry{}).first;
  // A save already running for this id refuses a second one; a missing entry is created first.
  if (it->second.saving) return false;
  it->second.saving = true;
  return true;
}

void AutoSave::end_save(std::string_view id) {
  std::lock_guard lock(table_mutex_);
  if (auto it = watch_table_.find(id); it != watch_table_.end()) it->second.saving = false;
}

bool AutoSave::saving_any() const {
  std::lock_guard lock(table_mutex_);
  for (const auto& [id, entry] : watch_table_) {
    if (entry.saving) return true;
  }
  return false;
}

void AutoSave::record_save_failure(std::string_view id, int status, std::string_view text) {
  std::string message;
  switch (status) {
    case 0:
      message = fmt::format("Couldn't save it yet: {}", text);
      break;
    case 401:
      message = "You're signed out: it saves once you sign in again.";
      break;
    case 403:
      message = fmt::format("Orvanta refused it: {}", text);
      break;
    case 423:
      message = "Orvanta is locked: it saves once you unlock.";
      break;
    default:
      message = fmt::format("Couldn't save it yet ({}). Trying again shortly.", text);
  }
  log::warn(log::Target::autosave, "open file {}: save failed ({}): {}", id, status, text);
  SaveStatus next = sessions_->save_status(id).value_or(SaveStatus{});
  next.state = "error";
  next.message = std::move(message);
  sessions_->set_save_status(id, std::move(next));
  const std::uint64_t now = clock_.monotonic_ms();
  with_entry(id, [&](WatchEntry& e) {
    e.failures += 1;
    e.retry_at = now + backoff_seconds(e.failures) * 1000;
    // On 403 the refused contents count as saved, so they are not sent again until the copy
    // changes once more.
    if (status == 403) e.last_saved = e.last_seen;
  });
}

void AutoSave::watch_cycle(std::uint64_t now_ms) {
  const std::optional<std::vector<WatchedSession>> listed = sources_.list();
  // When the listing fails the whole cycle is skipped and the table stays as it was.
  if (!listed) return;
  // File reads first, then the decisions under the lock.
  struct Seen {
    bool in_use = false;
    std::optional<CopyState> state;
  };
  std::vector<Seen> seen;
  seen.reserve(listed->size());
  for (const WatchedSession& w : *listed) {
    // Disk reads happen before the lock, so slow folders do not block other users of the table.
    seen.push_back({sources_.in_use(w.folder, w.name), sources_.stat(w.path)});
  }

  std::lock_guard lock(table_mutex_);
  std::set<std::string_view> ids;
  for (const WatchedSession& w : *listed) ids.insert(w.id);
  // A running save or check-in keeps its entry (and so its flag) whatever the listing says.
  std::erase_if(watch_table_, [&](const auto& item) {
    const WatchEntry& e = item.second;
    return !ids.contains(item.first) && !e.saving && !e.checkin_started;
  });

  for (std::size_t i = 0; i < listed->size(); ++i) {
    const WatchedSession& w = (*listed)[i];
    WatchEntry& e = watch_table_[w.id];
    if (seen[i].in_use) {
      e.seen_in_app = true;
      e.closed_since.reset();
    } else if (e.seen_in_app && !e.closed_since) {
      e.closed_since = now_ms;
    }
    // Renewal fires the first time an id is seen and then every 300 seconds.
    if (!e.renewed_at || elapsed_seconds(*e.renewed_at, now_ms) >= kRenewSeconds) {
      e.renewed_at = now_ms;
      if (actions_.renew) actions_.renew(w.node_id, w.id);
    }
    if (!seen[i].state) continue;
    const CopyState current = *seen[i].state;
    // The copy matches what the session recorded, so there is nothing to save and any pending
    // change tracking is reset.
    if (current == CopyState{w.size, w.mtime_ns}) {
      e.last_seen.reset();
      e.stable_rounds = 0;
      if (e.closed_since && elapsed_seconds(*e.closed_since, now_ms) > kClosedSeconds &&
          !e.saving && !e.checkin_started) {
        // Set before the action runs, and never cleared by this method, so each entry starts its
        // check-in once.
        e.checkin_started = true;
        if (actions_.checkin) actions_.checkin(w.id);
      }
      continue;
    }
    // A change must read the same on two cycles in a row before it is saved: changed at t,
    // unchanged at t + 2 s, then saved.
    if (e.last_seen == current) {
      e.stable_rounds += 1;
    } else {
      e.last_seen = current;
      e.stable_rounds = 0;
      if (!e.saving) {
        // Each new change shows "waiting" unless a save is running for this id.
        SaveStatus next = sessions_->save_status(w.id).value_or(SaveStatus{});
        next.state = "waiting";
        next.message.clear();
        sessions_->set_save_status(w.id, std::move(next));
      }
    }
    const bool retry_pending = e.retry_at && now_ms < *e.retry_at;
    if (e.stable_rounds >= 1 && !retry_pending && !e.saving &&
        (!e.last_saved || *e.last_saved != current)) {
      // Marked here under the lock, so the next cycle will not start a second save of this id.
      e.saving = true;
      if (actions_.save) actions_.save(w);
    }
  }
}

asio::awaitable<void> autosave_watcher(std::shared_ptr<AutoSave> autosave) {
  Runtime& runtime = *autosave->ingest().runtime;
  if (autosave->computer_name_) {
    auto read = [names = autosave->computer_name_] { return names->get(); };
    try {
      // The device name is read once, on a blocking worker; on failure it stays empty.
      autosave->set_device_name(co_await run_blocking(runtime, read));
    } catch (const std::exception& e) {
      log::warn(log::Target::autosave, "autosave: no device name: {}", e.what());
    }
  }
  // Actions set beforehand are kept; otherwise the spawning actions are installed.
  if (!autosave->actions_.save) autosave->set_actions(spawning_actions(autosave));
  std::weak_ptr<AutoSave> weak = autosave;
  Timer& timer = autosave->timer();
  // Only the weak pointer is kept from here on, so the watcher does not keep the AutoSave alive.
  autosave.reset();
  for (;;) {
    co_await timer.wait_for(std::chrono::milliseconds(kCycleMs));
    std::shared_ptr<AutoSave> self = weak.lock();
    if (!self) co_return;  // the application is going
    auto cycle = [self] { self->watch_cycle(self->clock().monotonic_ms()); };
    try {
      // A failing cycle is logged, and the loop carries on at the next tick.
      co_await run_blocking(runtime, cycle);
    } catch (const std::exception& e) {
      log::warn(log::Target::autosave, "autosave: cycle failed: {}", e.what());
    }
  }
}

void start_autosave_watcher(std::shared_ptr<AutoSave> autosave) {
  // Without a runtime the watcher is never started.
  if (!autosave->ingest().runtime) return;
  Runtime& runtime = *autosave->ingest().runtime;
  asio::co_spawn(runtime.executor(), autosave_watcher(std::move(autosave)), asio::detached);
}

}  // namespace orvanta
