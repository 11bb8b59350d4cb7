// The body of one download job: the retrieval plan, the fragment fetches several at a time,
// decryption, the in-order writes into the private staging file with the whole-file SHA-256,
// and the service's assembled copy when the in-app path fails (always for a folder, as a ZIP).
//
// The task runs on a strand of the run time's io_context; decryption, hashing and file writes
// run on the blocking pool. Everything it does shows in the job's status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/timer.h"
#include "download/downloads.h"
#include "download/fragment_buffers.h"
#include "http/url.h"
#include "base/data_dirs.h"
#include "opens/sessions.h"
#include "proxy/upstream.h"
#include "quicklook/looks.h"

namespace orvanta {

class Runtime;

// The body of a start request.
struct StartReq {
  std::string node_id;
  std::string name;
  std::uint64_t size = 0;  // as the page knows it; 0 when unknown
  bool folder = false;
  bool open = false;
  bool look = false;
  std::string base_sha256;
};

// Everything a task needs, copied in when it starts.
struct DownloadContext {
  Upstream upstream;
  std::filesystem::path downloads_folder;
  std::filesystem::path staging_folder;  // downloads.noindex
  DiskEncryption filevault = DiskEncryption::undetermined;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Looks> looks;
  std::function<std::optional<Url>(std::string_view)> url_check;  // presigned storage URLs only
  std::function<void(std::string_view title, std::string_view body)> notify;
  Runtime* runtime = nullptr;
  // The blocks fragments are fetched into, kept from job to job; none: each job its own.
  std::shared_ptr<BufferPool> fragment_buffers;
  const Clock* clock = nullptr;
  Timer* timer = nullptr;  // the retries' waits
  // A stalled transfer fails: fragment GETs on storage, the plan and the assembled copy.
  http::LowSpeedLimit storage_low_speed = http::kStorageLowSpeed;
  http::LowSpeedLimit api_low_speed = http::kApiLowSpeed;
  // The sign-ins jobs are tied to; none: they aren't (rigs, tests of the task alone).
  std::shared_ptr<Account> account;
  // The job's own sign-in and session, taken when it starts: the plan, the assembled copy and
  // the failure report go with it, never with the session the cookie store holds by then.
  JobSession session;
};

// The task body: its outcome is the job's status. A cancel ends it at its next suspension
// point, removing the staging file and ending in state "cancelled".
boost::asio::awaitable<void> download_task(DownloadContext context, std::string id,
                                           StartReq request, std::shared_ptr<DownloadJob> job);

// Registers a job, spawns its task and returns the job's id.
std::string start_download(Downloads& downloads, DownloadContext context, StartReq request);

// "look", "open" or "download".
std::string_view download_purpose(const StartReq& request);

// The staging file of a job: the staging folder joined with "{id}.part".
std::filesystem::path staging_path(const std::filesystem::path& staging_folder,
                                   std::string_view id);

}  // namespace orvanta
