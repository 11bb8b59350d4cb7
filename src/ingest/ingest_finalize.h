// Finalisation and abandonment of encrypted uploads. Finish routes put one request per file on
// the finalize queue (512 places); one batcher gathers them into batches of at most two (a
// second request of the same session joins within 40 ms), and each batch is one POST
// /api/finalize-plans under that session, at most 12 at once, retried for 180 s while the
// service fails (and, after a try that got no answer, until one comes, for up to 30 minutes).
// No try is made once the session's sign-in has ended. Abandoning a plan is one POST under the
// job's session, never retried and never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include <nlohmann/json.hpp>

#include "ingest/ingest.h"

namespace orvanta {

// The words of a finish whose sign-in ended before the service secured the file.
inline constexpr std::string_view kCancelledSignedOut = "cancelled: signed out";

// Queues the finalize request body of one file of a job of session and waits for its outcome;
// once that sign-in has ended the outcome is 409 kCancelledSignedOut.
boost::asio::awaitable<FinalizeOutcome> finalize_file(const IngestContext& ctx, JobSession session,
                                                      nlohmann::json body);

// Tells the service, once and under the job's session, that the plan of file_id will not be
// completed; nothing is sent when that session is known to be closed.
void spawn_abandon(const IngestContext& ctx, JobSession session, std::string file_id);

}  // namespace orvanta
