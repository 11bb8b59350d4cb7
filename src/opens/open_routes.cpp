/*
 * Routes /__open requests. open_files_reply strips the prefix, splits the rest at the first slash
 * and dispatches on the first segment's length. Empty lists the files, 9 must be close-all, and 32
 * is a session id. handle_open runs that whole dispatch as one blocking-pool task. Check-in paths
 * are recognised and their id cut out separately, by fixed offsets.
 */
#include "opens/open_routes.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "assets/pages.h"
#include "base/ids.h"
#include "base/log.h"

namespace orvanta {
namespace {

using nlohmann::json;

Reply bad_id() {
  return json_error(400, "bad session id");
}

// save is JSON null when the file has no save state, else an object of its four fields.
json open_file_json(const OpenFile& file) {
  json save = nullptr;
  if (file.save) {
    save = json{{"state", file.save->state},
                {"saved_at", file.save->saved_at},
                {"message", file.save->message},
                {"copy_name", file.save->copy_name}};
  }
  return json{{"id", file.id},
              {"node_id", file.node_id},
              {"name", file.name},
              {"size", file.size},
              {"opened_at", file.opened_at},
              {"changed", file.changed},
              {"missing", file.missing},
              {"save", save}};
}

// Exactly the pair "discard=1" among the query's "&"-separated pairs, undecoded.
bool query_discards(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  // Example: "x=2&discard=1" compares "x=2", drops it, then matches "discard=1". "discard=10" or
  // "discard=1x" never match.
  for (;;) {
    const auto amp = rest.find('&');
    if (rest.substr(0, amp) == "discard=1") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

Reply close_all(Sessions& sessions, const Request& request) {
  const json body = json_or_null(request.body);
  bool discard = false;
  // Only a JSON body with a boolean "discard" sets it; a missing, unparsable or non-boolean value
  // leaves false.
  if (body.is_object()) {
    if (auto it = body.find("discard"); it != body.end() && it->is_boolean())
      discard = it->get<bool>();
  }
  std::uint64_t closed = 0;
  std::uint64_t kept = 0;
  for (const std::string& id : list_session_ids(sessions.root())) {
    // Sessions this instance does not own are skipped. Every outcome but kept counts as closed,
    // not_open included.
    if (!sessions.is_own_session(id)) continue;
    if (sessions.close_session(id, discard) == CloseOutcome::kept) {
      ++kept;
    } else {
      ++closed;
    }
  }
  log::info(log::Target::opens, "open files closed: {}, kept with changes: {}", closed, kept);
  return json_response(200, json{{"closed", closed}, {"kept", kept}});
}

Reply one_session(Sessions& sessions, std::string_view id, std::string_view rest,
                  const Request& request) {
  // The id form is checked before ownership, so malformed ids get 400 and well-formed unknown ones
  // 404.
  if (!is_hex_id(id)) return bad_id();
  if (!sessions.is_own_session(id)) return json_error(404, kSessionNotOpen);
  if (request.method == "DELETE") {
    if (!rest.empty()) return method_not_allowed();
    const bool discard = query_discards(request.query);
    switch (sessions.close_session(id, discard)) {
      case CloseOutcome::closed:
        log::info(log::Target::opens, "open file {}: closed{}", id,
                  discard ? " (changes discarded)" : "");
        return empty_response(204);
      case CloseOutcome::kept:
        return json_response(409, json{{"changed", true}, {"error", "This file has changes."}});
      // A session that went away meanwhile answers like a successful close.
      case CloseOutcome::not_open:
        return empty_response(204);
    }
  }
  if (request.method == "POST" && rest == "show") {
    if (auto error = sessions.show_open_copy(id))
      return json_response(409, json{{"error", *error}});
    return empty_response(204);
  }
  return method_not_allowed();
}

}  // namespace

bool is_checkin_path(std::string_view path) {
  return path.size() >= 16 && path.starts_with("/__open/") && path.ends_with("/checkin");
}

std::expected<std::string, Reply> checkin_session_id(const Request& request) {
  const std::string_view path = request.path;
  // 48 is 8 for "/__open/", 32 for the id and 8 for "/checkin". Only the length and the id are
  // checked here, not the two ends.
  if (path.size() != 48 || !is_hex_id(path.substr(8, 32))) {
    return std::unexpected(json_error(400, "bad session id"));
  }
  return std::string(path.substr(8, 32));
}

Reply open_files_reply(Sessions& sessions, ComputerName& computer_name, const Request& request) {
  std::string_view tail = std::string_view(request.path).substr(std::string_view("/__open").size());
  while (tail.starts_with('/')) tail.remove_prefix(1);
  const auto slash = tail.find('/');
  const std::string_view first = tail.substr(0, slash);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view{} : tail.substr(slash + 1);

  if (first.empty()) {
    if (request.method != "GET") return method_not_allowed();
    json files = json::array();
    for (const OpenFile& file : sessions.list_open_files()) files.push_back(open_file_json(file));
    return json_response(200, json{{"device", computer_name.get()}, {"files", std::move(files)}});
  }
  // Any other 9-character segment, or close-all followed by more path, answers as a bad id.
  if (first.size() == 9) {
    if (first != "close-all" || !rest.empty()) return bad_id();
    if (request.method != "POST") return method_not_allowed();
    return close_all(sessions, request);
  }
  if (first.size() == 32) return one_session(sessions, first, rest, request);
  return bad_id();
}

asio::awaitable<Reply> handle_open(OpenContext context, const Request& request) {
  // context lives in the coroutine frame, while request is a reference the caller must keep alive
  // across the awaited task.
  auto work = [&context, &request] {
    return open_files_reply(*context.sessions, *context.computer_name, request);
  };
  co_return co_await run_blocking(*context.runtime, work);
}

}  // namespace orvanta
