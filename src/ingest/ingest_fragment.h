// One task per cut fragment: seals it once under the plan's key with a fresh random nonce and
// its associated data (on the blocking pool), then PUTs the sealed bytes to the fragment's
// presigned URL, retrying with growing, jittered delays and renewing the job's links once when
// storage refuses them. It reports only into the job: nonce, `stored`, `uploaded`, `error`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer_pool.h"
#include "base/result.h"
#include "base/semaphore.h"
#include "base/wiped.h"
#include "ingest/ingest.h"

namespace orvanta {

// Bytes of the sealed fragment handed to the HTTP client at a time, and counted in `uploaded`.
inline constexpr std::size_t kBodySlice = 262'144;

// Starts the fragment task for fragment index of job; the permits go back when it ends. The
// buffer starts with the fragment's plaintext followed by room for the tag (a buffer of at
// least the fragment's length + kTagBytes from Ingest::fragment_buffers); those bytes are sealed in
// place and sent from there by every attempt. With sealed_with, the caller has sealed them
// already under that nonce (the disk reader seals as it reads). The returned receiver ends
// (without a value when stopped) when the task has ended.
ResultReceiver<bool> spawn_fragment_task(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                         std::size_t index, BufferPool::Lease buffer,
                                         Permits permits,
                                         std::optional<Nonce> sealed_with = std::nullopt);

// Renews the job's upload links (shared by the job's tasks: a renewal less than 60 s old is
// reused). The failure text is for the job's error.
boost::asio::awaitable<Status> renew_links(const IngestContext& ctx, IngestJob& job);

}  // namespace orvanta
