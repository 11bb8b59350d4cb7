// Finalisation and abandonment of encrypted uploads. Finish routes put one request per file on
// the finalize queue (512 places); one batcher gathers them into batches of at most two (a
// second request joins within 40 ms), and each batch is one POST /api/finalize-plans, at most
// 12 at once, retried for 180 s while the service fails. Abandoning a plan is one POST, never
// retried and never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include <nlohmann/json.hpp>

#include "ingest/ingest.h"

namespace orvanta {

// Queues the finalize request body of one file and waits for its outcome.
boost::asio::awaitable<FinalizeOutcome> finalize_file(const IngestContext& ctx,
                                                      nlohmann::json body);

// Tells the service, once, that the plan of file_id will not be completed.
void spawn_abandon(const IngestContext& ctx, std::string file_id);

}  // namespace orvanta
