// The routes of /__upload: start, chunk, status, cancel, finish and from-disk, and the
// operations behind them, which the disk reader calls in-process too. Each request runs in its
// own task on the run time; the router hands over every path that is /__upload or below it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/replies.h"
#include "upload/uploads.h"

namespace orvanta {

boost::asio::awaitable<Reply> handle_upload(const UploadContext& app, const Request& request);

// A chunk's bytes: the page's, still in its request (which outlives the call), or already in
// one of the job's chunk buffers (the disk reader's).
struct PlainChunk {
  std::string_view page;
  std::shared_ptr<ChunkBuffer> filled;  // its bytes are the whole of the buffer
};

// One of the job's chunk buffers, of n bytes (n > 0); waits while all of them are out.
boost::asio::awaitable<std::shared_ptr<ChunkBuffer>> take_chunk_buffer(UploadJob& job,
                                                                       std::size_t n);

// PUT /__upload/{id}?offset=: one chunk at offset, sent from a chunk buffer (the page's bytes
// are copied into one first). 204, or an error reply.
boost::asio::awaitable<Reply> upload_chunk(const UploadContext& app, std::string id,
                                           std::uint64_t offset, PlainChunk chunk);

// Takes the job out, stops its storage PUT and closes its channel. Unknown ids do nothing.
boost::asio::awaitable<void> cancel_upload(const UploadContext& app, std::string id);

}  // namespace orvanta
