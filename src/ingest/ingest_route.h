// The routes of /__ingest: start (plans for 1 to 100 files), chunk, status, cancel, finish,
// from-disk, and the batches of small files (see ingest_small.h), and the in-process
// operations behind them. Start and finish read and write JSON around the typed calls of
// ingest_calls.h. Each request runs in its own task on the run time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/replies.h"
#include "base/wiped.h"
#include "ingest/ingest.h"
#include "ingest/ingest_calls.h"
#include "ingest/ingest_plan.h"

namespace orvanta {

// Takes the request's body: a chunk's plaintext stays in it until it is cut.
boost::asio::awaitable<Reply> handle_ingest(const IngestContext& ctx, Request& request);

boost::asio::awaitable<Reply> start_ingest(const IngestContext& ctx, std::string_view body);
std::shared_ptr<IngestJob> ingest_job(const IngestContext& ctx, std::string_view id);
// PUT /__ingest/{id}?offset=: one chunk at offset. 204, or an error reply.
boost::asio::awaitable<Reply> ingest_chunk(const IngestContext& ctx, std::string id,
                                           std::uint64_t offset, ChunkBytes chunk);
// POST /__ingest/{id}/finish: finish_upload's outcome as the route answers it.
boost::asio::awaitable<Reply> finish_ingest(const IngestContext& ctx, std::string id,
                                            FinishReq req);
// Cuts every fragment the received plaintext completes, strictly in order, each with its share
// of the fragment budget. Under the job lock.
boost::asio::awaitable<void> cut_fragments(const IngestContext& ctx,
                                           const std::shared_ptr<IngestJob>& job);
// Marks the job cancelled, stops its fragment tasks, and removes it with its plan abandoned.
// False, with nothing done, when a finish is already finalising the job (its outcome stands).
bool cancel_ingest(const IngestContext& ctx, std::string_view id);
// Cancels every job whose sign-in has ended (one already finalising excepted, as above).
void stop_signed_out_ingests(const IngestContext& ctx);
void remove_ingest_job(const IngestContext& ctx, std::string_view id, bool abandon);
// The dropped file registered as source, read into job id in this task, with the checks of
// POST /__ingest/{id}/from-disk: 204 once every byte is read and its fragments started, or the
// refusal (the job cancelled when it failed).
boost::asio::awaitable<Reply> read_from_disk(const IngestContext& ctx, std::string id,
                                             std::string_view source);

}  // namespace orvanta
