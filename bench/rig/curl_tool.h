// The ceiling of a transfer benchmark: the curl command line moving the same objects at the
// same parallelism (its --parallel mode, one process), with its own CPU time and peak memory.
// Single-threaded.
#pragma once

#include <cstdint>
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
// The ceiling of a download: libcurl (the library behind the curl tool) GETting each URL at
// most parallel at once into one file, each object at its place after the ones before it
// (written as it arrives, with pwrite), then one sync of the file, as a download's staging file
// gets; the wall and CPU time are this process's, from the first request to the sync's end.
// The file is removed after.
CurlResult curl_download_one_file(const http::TransportOptions& transport,
                                  const std::vector<std::string>& urls,
                                  const std::vector<std::uint64_t>& sizes, int parallel,
                                  const std::filesystem::path& file);
}  // namespace orvanta::bench
