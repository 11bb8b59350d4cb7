// The route /__download: POST starts a job (after the checks that refuse a preview or an open
// before any job exists), GET /__download/{id} reports its status (an ended job once), DELETE
// /__download/{id} cancels it and removes its staging file. Runs on the request's task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/replies.h"
#include "base/result.h"
#include "download/download_task.h"

namespace orvanta {

inline constexpr std::string_view kRunsCodeRefusal =
    "This kind of file can run code, so Orvanta won't open it directly. Download it instead.";

// The start request's body; "bad download request" for anything that is not one.
Result<StartReq> parse_start_request(std::string_view body);

// The checks before a job starts, in order: the node id, a preview's kind, an open's kind (the
// raw name and the safe one). The refusal's status and text, or nothing when the job may start.
std::optional<Reply> refuse_start(const StartReq& request);

// What the route reads: the job table, and everything a started task is handed except the
// Downloads folder, which each request resolves again.
struct DownloadRouteContext {
  Downloads& downloads;
  DownloadContext task;
};

boost::asio::awaitable<Reply> handle_download(DownloadRouteContext context, const Request& request);

}  // namespace orvanta
