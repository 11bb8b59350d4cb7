// The service's assembled copy of a file (or a folder's ZIP), fetched into the staging file and
// checked against the digest the service announces. Used by the download task only; runs on
// the task's strand, its writes and hashing on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_task.h"

namespace orvanta {

struct DownloadFailure {
  std::string error;
  std::optional<std::uint16_t> http_status;
};

// What the plan said of the file, when a plan was read: the copy must agree with it.
struct KnownFile {
  std::optional<std::uint64_t> size;
  std::string sha256;          // empty when unknown
  bool size_from_plan = true;  // false: the page's idea of the size, held only without a digest
};

struct DeliveredFile {
  std::string sha256;     // lower-case hex
  bool verified = false;  // a known digest was compared and matched
};

// GET path through the API client into the staging file. The digest checked is the service's
// x-content-sha256, else the plan's; with neither, the copy is not verified, and when the plan
// gave the size a copy of another length is refused. Sets the job's total, got,
// files_included and the stage "verify".
boost::asio::awaitable<std::expected<DeliveredFile, DownloadFailure>> fetch_server_copy(
    const DownloadContext& context, std::string path, const std::filesystem::path& staging,
    std::uint64_t size, std::shared_ptr<DownloadJob> job, KnownFile known);

// The value of x-files-included: decimal with an optional leading '+'; anything else nothing.
std::optional<std::uint64_t> parse_files_included(std::string_view value);

}  // namespace orvanta
