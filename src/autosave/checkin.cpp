// The service-facing steps of a check-out's life: the lock renewal, the release and the
// check-in (from the page's route, or when the other application closed the document).
#include <nlohmann/json.hpp>

#include "autosave/autosave.h"
#include "autosave/blocking.h"
#include "base/log.h"
#include "base/replies.h"
#include "base/runtime.h"
#include "http/service_api.h"
#include "ingest/ingest_plan.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

// Drives a check-out's service calls: renewal, release and check-in. renew_checkout_task POSTs the
// edit lock with the device name and session id; a 403 or 404 closes the session, or marks it
// "error" when the copy holds changes. check_in takes the entry's saving flag, saves while the
// record shows changes, closes the session, and then calls release_checkout for the node the
// record names. auto_checkin_task (the watcher's path) and checkin_reply (the route's path) both
// wrap check_in; only the automatic one resets the entry's flags when it fails.
constexpr std::uint64_t kCheckinWaitMs = 600'000;
// check_in retries try_begin_save at this pace, so the 600,000 ms (ten minute) wait allows about
// 3,000 tries.
constexpr std::chrono::milliseconds kSavingPoll(200);
// The pause after a save reported that the copy changed while it was being copied, before the next
// round tries again.
constexpr std::chrono::milliseconds kChangedPause(500);
constexpr std::string_view kAccessEnded =
    "Your access to this file has ended, so your changes can't be saved to Orvanta. They stay "
    "on this computer until you press Done.";

// True only for a non-empty id made of ASCII letters, digits, '-' and '_'. For example "ab-1"
// passes, while "a b" or "" sends the release with no session query.
bool usable_session_query(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The signed-in user's session with this id, as the watcher lists it.
std::optional<WatchedSession> find_watched(Sessions& sessions, std::string_view id) {
  // Lists every watched session on each call and returns the first one with a matching id.
  for (WatchedSession& w : sessions.list_watched_sessions()) {
    if (w.id == id) return std::move(w);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> renew_checkout_task(std::shared_ptr<AutoSave> autosave, std::string node_id,
                                          std::string id) {
  // The same id check as release and versions: nothing else is put into the path.
  if (!is_file_node_id(node_id)) co_return;
  const Upstream& up = autosave->upstream();
  Result<http::Request> request =
      api_request(up, "POST", fmt::format("/api/files/{}/edit", node_id));
  // No request or no client: the renewal is dropped without a log line.
  if (!request || !up.api_client) co_return;
  http::set_json_body(*request,
                      nlohmann::json{{"device", autosave->device_name()}, {"session", id}});
  const Result<http::Response> reply = co_await up.api_client->send(std::move(*request));
  if (!reply) {
    log::info(log::Target::autosave, "checkout {}: lock renewal failed: {}", id, reply.error());
    co_return;
  }
  const int status = reply->status;
  if (status >= 200 && status <= 299) co_return;
  // Any other answer, such as 500, is only logged; the copy and the entry are left as they are.
  if (status != 403 && status != 404) {
    log::info(log::Target::autosave, "checkout {}: lock renewal answered {}", id, status);
    co_return;
  }
  log::info(log::Target::autosave, "checkout {}: lock renewal answered {}: access ended", id,
            status);
  Sessions& sessions = autosave->sessions();
  // Captures by reference, which is sound because the coroutine frame keeps sessions and id alive
  // across the await.
  auto close = [&sessions, &id] { return sessions.close_session(id, false); };
  CloseOutcome outcome{};
  try {
    outcome = co_await autosave_blocking(*autosave, close);
  } catch (const std::exception& e) {
    log::warn(log::Target::autosave, "open file {}: couldn't remove after access ended: {}", id,
              e.what());
    co_return;
  }
  // kept: the copy holds changes, so it stays on disk. The status carries kAccessEnded. last_saved
  // is set to last_seen, and retry_at is moved 86,400,000 ms (24 hours) past now.
  if (outcome == CloseOutcome::kept) {
    SaveStatus next = sessions.save_status(id).value_or(SaveStatus{});
    next.state = "error";
    next.message = std::string(kAccessEnded);
    sessions.set_save_status(id, std::move(next));
    const std::uint64_t now = autosave->clock().monotonic_ms();
    autosave->with_entry(id, [now](WatchEntry& e) {
      e.last_saved = e.last_seen;
      e.retry_at = now + 86'400'000;
    });
    co_return;
  }
  // Closed: the copy is gone, so its watch entry goes too.
  autosave->remove_entry(id);
  log::info(log::Target::autosave, "open file {}: access ended, unchanged copy removed", id);
}

asio::awaitable<void> release_checkout(std::shared_ptr<AutoSave> autosave, std::string node_id,
                                       std::string id) {
  if (!is_file_node_id(node_id)) co_return;
  // Example: id "ab-1" yields "/api/files/{node}/edit?session=ab-1"; an unusable id yields no
  // query.
  const std::string query = usable_session_query(id) ? "?session=" + id : std::string();
  const Upstream& up = autosave->upstream();
  Result<http::Request> request =
      api_request(up, "DELETE", fmt::format("/api/files/{}/edit{}", node_id, query));
  if (!request || !up.api_client) co_return;
  (void)co_await up.api_client->send(std::move(*request));
}

asio::awaitable<Status> check_in(std::shared_ptr<AutoSave> autosave, std::string id) {
  Timer& timer = autosave->timer();
  // The wait is measured on the timer's own clock, up to ten minutes from now.
  const std::uint64_t deadline = timer.clock().monotonic_ms() + kCheckinWaitMs;
  // Wait for a running save and take the flag in the same step, so no save starts between.
  while (!autosave->try_begin_save(id)) {
    if (timer.clock().monotonic_ms() > deadline)
      co_return fail("still saving: try again in a moment");
    co_await timer.wait_for(kSavingPoll);
  }
  // From here on, every return, throw or cancellation clears the saving flag through this guard's
  // destructor.
  const SavingFlag flag(autosave, id);
  Sessions& sessions = autosave->sessions();
  auto find = [&sessions, &id] { return find_watched(sessions, id); };
  const std::optional<WatchedSession> found = co_await autosave_blocking(*autosave, find);
  if (!found) {
    co_return fail("This file isn't checked out to you on this computer.");
  }

  // At most three rounds, each stopping early once the record shows no changes. After a third save
  // the loop ends regardless, and close_session's kept outcome catches anything still unsaved.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto changed = [&sessions, &id] {
      auto record = sessions.read_session_meta(id);
      return record && sessions.has_changes(id, record->first, record->second).changed;
    };
    if (!co_await autosave_blocking(*autosave, changed)) break;
    // Listed again, because an earlier round may have changed the session's node or base. The
    // first listing is the fallback when the session is no longer listed.
    const std::optional<WatchedSession> current = co_await autosave_blocking(*autosave, find);
    const SaveResult saved = co_await save_working_copy(autosave, current.value_or(*found));
    // A save error ends the check-in with the copy still checked out; the flag guard releases the
    // entry.
    if (!saved) {
      co_return fail("Couldn't save your changes, so it stays checked out: " + saved.error());
    }
    if (!*saved) co_await timer.wait_for(kChangedPause);
  }

  // A save may have made a copy: the lock to give back is the one the record now names.
  auto last_node = [&sessions, &id, fallback = found->node_id] {
    auto record = sessions.read_session_meta(id);
    return record ? record->second.node_id : fallback;
  };
  const std::string node_id = co_await autosave_blocking(*autosave, last_node);
  auto close = [&sessions, &id] { return sessions.close_session(id, false); };
  // close_session answers kept when the copy changed after the last save, so nothing is released.
  const CloseOutcome outcome = co_await autosave_blocking(*autosave, close);
  if (outcome == CloseOutcome::kept)
    co_return fail("It changed again while saving: it stays checked out.");
  // The lock is given back only after the session closed.
  co_await release_checkout(autosave, node_id, id);
  autosave->remove_entry(id);
  co_return Status{};
}

asio::awaitable<void> auto_checkin_task(std::shared_ptr<AutoSave> autosave, std::string id) {
  Status done = fail("check-in ended");
  try {
    done = co_await check_in(autosave, id);
  } catch (const std::exception& e) {
    done = fail(e.what());
  }
  if (done) {
    log::info(log::Target::autosave, "open file {}: closed in its app, checked in", id);
    co_return;
  }
  log::warn(log::Target::autosave, "open file {}: automatic check-in held: {}", id, done.error());
  // Clears the flags that led to this check-in, along with closed_since, so the entry reads as if
  // the application never had the copy open.
  autosave->with_entry(id, [](WatchEntry& e) {
    e.seen_in_app = false;
    e.checkin_started = false;
    e.closed_since.reset();
  });
}

asio::awaitable<Reply> checkin_reply(std::shared_ptr<AutoSave> autosave, std::string id) {
  const Status done = co_await check_in(autosave, id);
  // The 409 carries check_in's error text, plus kept: true to say the copy is still on this
  // computer.
  if (!done) co_return json_response(409, nlohmann::json{{"error", done.error()}, {"kept", true}});
  log::info(log::Target::autosave, "open file {}: checked in", id);
  co_return json_response(200, nlohmann::json{{"checked_in", true}});
}

}  // namespace orvanta
