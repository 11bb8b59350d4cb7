// The in-app path's fetch stage: every fragment of a plan fetched from storage (several at a
// time, each tried up to 4 times and resumed with a range), opened, and written in order into
// the staging file while the whole-file SHA-256 runs. Used by the download task only.
//
// Runs on the caller's strand; the fetches are coroutines on the same strand, and opening,
// hashing and writing run on the blocking pool. However the call ends (done, failed, or the
// caller cancelled), the fetches still running are cancelled and waited for before it returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "base/result.h"
#include "crypto/fragment_cipher.h"
#include "download/download_task.h"
#include "download/fragment_buffers.h"
#include "download/plan.h"
#include "download/staging_file.h"

namespace orvanta {

struct FragmentFetchInput {
  std::shared_ptr<http::HttpClient> storage;
  Runtime* runtime = nullptr;
  Timer* timer = nullptr;
  http::LowSpeedLimit low_speed = http::kStorageLowSpeed;
  std::shared_ptr<DownloadJob> job;
  Plan plan;              // fragments sorted by sequence
  std::vector<Url> urls;  // the accepted URL of each fragment, in the same order
  std::size_t limit = 1;  // fetches running plus fetches waiting to be written
  // Where fragments are fetched into; none: blocks of this call's own.
  std::shared_ptr<BufferPool> buffers;
};

// Fails with the first failure in file order (every fragment before it has been written).
boost::asio::awaitable<Status> fetch_fragments(FragmentFetchInput input, StagingFile& file,
                                               crypto::Sha256& sha);

}  // namespace orvanta
