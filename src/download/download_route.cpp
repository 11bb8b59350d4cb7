/*
 * Turns requests on the /__download route into operations on the job table. POST parses the body,
 * applies refuse_start, checks the Downloads folder and the service clients, then passes the
 * context to start_download. GET reads a job's status. DELETE takes the job out of the table,
 * aborts its task, waits for the task to end and removes its staging file. The Downloads folder is
 * resolved on every request and written into the task context only when a job starts.
 */
#include "download/download_route.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/file_names.h"
#include "base/log.h"
#include "download/downloads_folder.h"
#include "download/kinds.h"
#include "download/staging_file.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kDownloadRoute = "/__download";

// A missing key leaves out untouched and counts as success. A present key of the wrong JSON type
// fails, so a negative, fractional or string size is rejected.
template <class T>
bool read_optional(const json& body, const char* key, T& out) {
  const auto it = body.find(key);
  if (it == body.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

// Only ASCII letters, digits, '-' and '_' pass, so the id cannot add '/', '?' or '&' to the
// service paths it is later formatted into.
bool is_node_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<StartReq> parse_start_request(std::string_view body) {
  const json doc = json_or_null(body);
  const auto bad = [] { return fail("bad download request"); };
  if (!doc.is_object()) return bad();
  StartReq req;
  const auto node = doc.find("node_id");
  const auto name = doc.find("name");
  // node_id and name must be present, unlike the other keys; read_optional then checks the type of
  // each key that is present.
  if (node == doc.end() || name == doc.end()) return bad();
  if (!read_optional(doc, "node_id", req.node_id) || !read_optional(doc, "name", req.name) ||
      !read_optional(doc, "size", req.size) || !read_optional(doc, "folder", req.folder) ||
      !read_optional(doc, "open", req.open) || !read_optional(doc, "look", req.look) ||
      !read_optional(doc, "base_sha256", req.base_sha256)) {
    return bad();
  }
  return req;
}

std::optional<Reply> refuse_start(const StartReq& req) {
  if (!is_node_id(req.node_id)) return json_error(400, "bad file id");
  if (req.look) {
    if (req.folder || req.open) return json_error(400, "only files can be previewed");
    if (!is_preview_kind(file_kind(req.name))) {
      return json_error(400, "no preview for this kind of file");
    }
  } else if (req.open) {
    if (req.folder) return json_error(400, "only files can be opened");
    // The raw name and the name the file is saved under may differ, and either one being a code
    // kind refuses the open.
    if (is_code_kind(file_kind(req.name)) || is_code_kind(file_kind(safe_file_name(req.name)))) {
      return json_error(422, kRunsCodeRefusal);
    }
  }
  return std::nullopt;
}

asio::awaitable<Reply> handle_download(DownloadRouteContext context, const Request& request) {
  Downloads& jobs = context.downloads;
  const auto downloads = downloads_folder(jobs.environment(), jobs.user_home());
  if (!downloads) co_return json_error(500, "No Downloads folder: unknown path");

  const std::string_view path = request.path;
  std::optional<std::string> id;
  // Example: "/__download/abc" gives id "abc". "/__download/" gives an empty id and
  // "/__download/a/b" an id containing a slash, and both are answered with 405.
  if (path.size() > kDownloadRoute.size()) id = std::string(path.substr(kDownloadRoute.size() + 1));
  if (id && (id->empty() || id->find('/') != std::string::npos)) co_return method_not_allowed();

  if (request.method == "POST" && !id) {
    Result<StartReq> req = parse_start_request(request.body);
    if (!req) co_return json_error(400, req.error());
    if (auto refusal = refuse_start(*req)) co_return *refusal;
    // A file saved into Downloads needs the folder; find out before any byte is fetched.
    if (req->folder || (!req->open && !req->look)) {
      // A stat and at most a few mkdirs, like the read of user-dirs.dirs above.
      Status folder = ensure_downloads_folder(*downloads);
      if (!folder) {
        log::warn(log::Target::download, "download refused: {}", folder.error());
        co_return json_error(500, folder.error());
      }
    }
    // Only a rig runs without the service's clients; a job there would have nothing to ask.
    if (!context.task.upstream.api_client || !context.task.upstream.storage_client) {
      co_return json_error(503, "not connected to the service");
    }
    context.task.downloads_folder = *downloads;
    std::string job = start_download(jobs, std::move(context.task), std::move(*req));
    co_return json_response(200, json{{"id", job}});
  }
  if (request.method == "GET" && id) {
    auto status = jobs.read_status(*id);
    if (!status) co_return json_error(404, "unknown download");
    co_return json_response(200, download_status_json(*status));
  }
  if (request.method == "DELETE" && id) {
    // An unknown or already-taken id still gets 204, so repeating a DELETE gives the same reply.
    if (auto job = jobs.take(*id)) {
      if (auto abort = job->take_task()) (*abort)();
      log::info(log::Target::download, "download {}: cancelled", *id);
      // The task stops at its next suspension point (a write or decryption under way ends
      // first); only then is its file surely closed and never written again.
      co_await job->wait_task_ended();
      remove_staging_file(staging_path(context.task.staging_folder, *id));
    }
    co_return empty_response(204);
  }
  co_return method_not_allowed();
}

}  // namespace orvanta
