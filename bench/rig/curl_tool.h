// The ceiling of a transfer benchmark: the curl command line moving the same objects at the
// same parallelism (its --parallel mode, one process), with its own CPU time and peak memory.
// Single-threaded.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "rig/process.h"

namespace orvanta::bench {

struct CurlResult {
  bool ok = false;
  std::string error;  // why not ok
  ProcessCost cost;
};

// PUTs each file to its URL, at most parallel at once.
CurlResult curl_upload(const http::TransportOptions& transport,
                       const std::vector<std::pair<std::filesystem::path, std::string>>& puts,
                       int parallel);
// GETs each URL into nothing, or into the file of the same place in files (as many as the
// URLs), at most parallel at once.
CurlResult curl_download(const http::TransportOptions& transport,
                         const std::vector<std::string>& urls, int parallel,
                         const std::vector<std::filesystem::path>& files = {});
// The ceiling of a download: GETs each URL into a file of its own in folder (made when
// missing), at most parallel at once, then syncs each file as a download's staging file is
// synced; the time and CPU of the syncing are added to curl's. The files are removed after.
CurlResult curl_download_synced(const http::TransportOptions& transport,
                                const std::vector<std::string>& urls, int parallel,
                                const std::filesystem::path& folder);

}  // namespace orvanta::bench
