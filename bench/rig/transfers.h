// Our HTTP layer moving objects for a benchmark: n PUTs streamed from the same 8 MiB chunk (as
// the page feeds the upload module) or n GETs into a counting sink, all at once on the given
// executor, timed with this process's CPU time. Call from a thread that is not the executor's.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "rig/process.h"

namespace orvanta::bench {

// The bytes of every benchmark object: `size` bytes cut from the repeated chunk.
std::string bench_chunk();

struct OursResult {
  bool ok = false;
  std::string error;
  ProcessCost cost;
};

// PUTs `size` bytes to each URL at once; request.low_speed as the product's storage transfers.
OursResult ours_upload(http::HttpClient& client, const boost::asio::any_io_executor& executor,
                       const std::vector<std::string>& urls, std::uint64_t size);
// GETs each URL at once; each body must be `size` bytes.
OursResult ours_download(http::HttpClient& client, const boost::asio::any_io_executor& executor,
                         const std::vector<std::string>& urls, std::uint64_t size);

// Writes `size` bytes of the benchmark pattern to file (the curl tool's upload source).
bool write_bench_file(const std::string& file, std::uint64_t size);
// The SHA-256 of a file, read 1 MiB at a time; empty when it cannot be read.
std::string file_sha256(const std::string& file);

}  // namespace orvanta::bench
