// The routes of /__upload: start, chunk, status, cancel, finish and from-disk, and the
// operations behind them, which the disk reader calls in-process too. Each request runs in its
// own task on the run time; the router hands over every path that is /__upload or below it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/replies.h"
#include "upload/uploads.h"

namespace orvanta {

boost::asio::awaitable<Reply> handle_upload(const UploadContext& app, const Request& request);

// PUT /__upload/{id}?offset=: one chunk at offset. 204, or an error reply.
boost::asio::awaitable<Reply> upload_chunk(const UploadContext& app, std::string id, std::uint64_t offset,
                                           std::string chunk);

// Takes the job out, stops its storage PUT and closes its channel. Unknown ids do nothing.
boost::asio::awaitable<void> cancel_upload(const UploadContext& app, std::string id);

}  // namespace orvanta
