// The encrypted upload as typed calls: plan 1 to 100 files, hand a job its bytes, finish it
// into a file secured or a version saved. The routes of /__ingest read and write JSON around
// these calls; the working-copy saver makes them in-process. Each call runs on the run time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drops/drops.h"
#include "ingest/ingest.h"
#include "ingest/ingest_plan.h"

namespace orvanta {

inline constexpr std::string_view kUnknownJob = "unknown or expired upload";

// One file a plan is asked for.
struct UploadAsk {
  std::optional<std::uint64_t> size;  // nothing: none was sent that could match
  std::string content_type;
  std::string parent;
  std::string node_id;  // the file a version of it goes to
};

// Why no plan was made: for the whole request, or for one of its files.
struct PlanRefusal {
  int status = 502;
  std::string error;
  std::optional<bool> fallback;  // said when known: whether the staging path should take it
  bool retry = false;            // the service wasn't reached: the same request may go later
};

// One asked file's job, or why it has none.
using PlannedUpload = std::variant<std::shared_ptr<IngestJob>, PlanRefusal>;

// Sweeps the idle jobs, then asks the service for the files' plans under the current sign-in,
// to which every job made is tied. Each file's job or refusal in order, or the refusal of the
// whole request. regions goes to the service as it is.
boost::asio::awaitable<std::expected<std::vector<PlannedUpload>, PlanRefusal>> plan_uploads(
    const IngestContext& ctx, std::vector<UploadAsk> files, nlohmann::json regions);

// Reads the file of entry into job in a task of its own, as the page's chunks would come; its
// progress is the job's `sent_copy` and `stored`, a failure its ingest_job_error.
void spawn_ingest_from_disk(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                            DropEntry entry);
void touch_ingest_job(const IngestContext& ctx, IngestJob& job);
std::optional<std::string> ingest_job_error(const IngestJob& job);

enum class UploadEnd {
  secured,     // a new file the service secured: `answer` is its node
  saved,       // a version the service took: `answer` is its answer, `version` what it says
  refused,     // not taken, by the checks here or by the service
  failed,      // storage or the service failed it, or couldn't be reached
  cancelled,   // cancelled before the service was asked
  signed_out,  // its sign-in ended before the service took it
};

// What a saved version's answer says.
struct SavedVersion {
  std::optional<std::string> saved;   // how it was kept ("version", "copy", ...)
  std::optional<std::string> reason;  // why a copy
  std::string copy_id;                // kept as a copy: the copy's node and name
  std::string copy_name;
};

struct UploadOutcome {
  UploadEnd end = UploadEnd::failed;
  int code = 200;             // the status the finish route answers with
  std::optional<int> status;  // the status a failure of the finished upload names
  std::string error;
  // No clear answer came: the service may have secured the file all the same, so uploading
  // it again could make two.
  bool unsure = false;
  std::string sha256;  // secured, saved: the digest of what was stored
  nlohmann::json answer;
  SavedVersion version;

  bool done() const { return end == UploadEnd::secured || end == UploadEnd::saved; }
};

// Waits for the job's fragments, then has the service secure the file (or, with a version
// target, save it as a version of that file) under the job's own sign-in. The job is gone
// afterwards, whatever the outcome, except when it cannot be finished yet.
boost::asio::awaitable<UploadOutcome> finish_upload(const IngestContext& ctx, std::string id,
                                                    FinishReq req);

}  // namespace orvanta
