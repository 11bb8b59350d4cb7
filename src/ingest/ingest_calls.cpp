/*
 * Runs an encrypted upload's calls to the service. `plan_uploads` sweeps stale jobs, asks for
 * plans for a batch of files, and turns each entry of the answer into an `IngestJob` in the table
 * or a refusal. `finish_upload` checks completeness and cuts the last fragments under `job_lock`,
 * takes the digest and task handles, and waits for the tasks after releasing the lock. It then
 * claims finalisation against a cancel and either saves a version, retrying, or finalises through
 * `finalize_file`. Each end removes the job with `remove_ingest_job`, passing false where the
 * service took the file or may have.
 */
#include "ingest/ingest_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/backoff.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "http/service_api.h"
#include "ingest/ingest_finalize.h"
#include "ingest/ingest_route.h"
#include "proxy/api_request.h"
#include "upload/upload_requests.h"

namespace orvanta {
namespace {

// Three tries in all. The wait before a try is `kSaveBackoff.delay(attempt - 2)`, and the first
// try has none.
constexpr unsigned kSaveAttempts = 3;
// Between the tries of a version's save: 2 s, then 4 s.
constexpr Backoff kSaveBackoff{std::chrono::seconds(2), std::chrono::seconds(4)};
constexpr std::string_view kNoSavedEdits =
    "the Orvanta server doesn't take saved edits yet (an update is on its way). Your edited copy "
    "is still open on this computer, so nothing is lost";

std::optional<std::string> plan_text(const SecretJson& value, const char* key) {
  // Gives nothing when the value is not an object or the member is missing or not a string.
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const SecretJson::string_t&>();
  return std::string(text.data(), text.size());
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // Accepts unsigned or non-negative signed integers; -1 and 2.5 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return value.get<std::uint64_t>();
  return std::nullopt;
}

// Every fragment of a job takes a buffer of one size, room for its largest fragment and the
// tag, so that a batch of files whose short last fragments come between full ones reuses the
// pool's buffers: one of another size would map fresh memory, whose first touches cost several
// times a reused buffer's.
std::uint64_t buffer_bytes(const std::vector<std::unique_ptr<IngestFragment>>& fragments) {
  // Fragments of 8 MiB, 8 MiB and 3 MiB give every buffer 8 MiB plus `kTagBytes`.
  std::uint64_t largest = 0;
  for (const auto& f : fragments) largest = std::max(largest, f->length);
  return largest + crypto::kTagBytes;
}

// One file's entry of the service's answer: its job, made and put in the table, or why none.
PlannedUpload planned_job(const IngestContext& ctx, const SecretJson& entry,
                          std::optional<std::uint64_t> size, const JobSession& session) {
  // An entry with an "error" string is a refusal. Its status comes from a non-negative integer
  // "status", capped at 999, and defaults to 400. The third field is set only for 413.
  if (std::optional<std::string> refusal = plan_text(entry, "error")) {
    int status = 400;
    if (const auto s = entry.find("status"); s != entry.end()) {
      if (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)) {
        status = static_cast<int>(std::min<std::uint64_t>(s->get<std::uint64_t>(), 999));
      }
    }
    return PlanRefusal{status, std::move(*refusal), status == 413};
  }
  Result<UploadPlan> plan = parse_plan(entry);
  // The plan is checked against the size asked for, the URL check and `max_fragment`. A parse or
  // check failure becomes a 502 with the third field set.
  Result<std::vector<std::unique_ptr<IngestFragment>>> fragments =
      plan ? check_plan(*plan, size, ctx.url_check, ctx.ingest->options().max_fragment)
           : Result<std::vector<std::unique_ptr<IngestFragment>>>(
                 fail("unreadable plan: " + plan.error()));
  if (!fragments) {
    log::warn(log::Target::ingest, "upload plan refused: {}", fragments.error());
    return PlanRefusal{502, fragments.error(), true};
  }
  // The job gets a new local id apart from the service's file_id. Fragments, buffer size, session
  // and activity are set before `insert`, so the job is complete once shared and not stale at
  // once.
  auto job = std::make_shared<IngestJob>(new_id(), plan->file_id, plan->size, plan->aad_version);
  job->fragments = std::move(*fragments);
  job->buffer_bytes = buffer_bytes(job->fragments);
  job->session = session;
  job->touch(ctx.clock->monotonic_ms());
  ctx.ingest->insert(job);
  return job;
}

// Why a cancelled job ended: its sign-in's end, or a cancel.
UploadOutcome cancelled_outcome(const IngestContext& ctx, const IngestJob& job) {
  // With an account, a ticket that is no longer current means the sign-in ended. Both ends answer
  // 409.
  if (ctx.account && !ctx.account->current(job.session.ticket)) {
    return {.end = UploadEnd::signed_out, .code = 409, .error = std::string(kCancelledSignedOut)};
  }
  return {.end = UploadEnd::cancelled, .code = 409, .error = "cancelled"};
}

UploadOutcome refused(int code, std::string error) {
  return {.end = UploadEnd::refused, .code = code, .error = std::move(error)};
}

// A failure of the finished upload, which names its status.
UploadOutcome ended(UploadEnd end, int status, std::string error) {
  // Sets both `code` and `status`, unlike `refused`.
  return {.end = end, .code = status, .status = status, .error = std::move(error)};
}

SavedVersion saved_version(const nlohmann::json& answer) {
  // The copy's id and name are read from "node" only when "saved" is "copy"; missing members
  // become empty strings.
  SavedVersion out{string_member(answer, "saved"), string_member(answer, "reason"), {}, {}};
  if (out.saved == "copy") {
    const nlohmann::json node = answer.contains("node") ? answer["node"] : nlohmann::json();
    out.copy_id = string_member(node, "id").value_or(std::string());
    out.copy_name = string_member(node, "name").value_or(std::string());
  }
  return out;
}

nlohmann::json nonces_base64(const std::vector<std::optional<Nonce>>& nonces) {
  nlohmann::json out = nlohmann::json::array();
  // A missing nonce becomes an empty string, so positions stay in fragment order.
  for (const auto& n : nonces) out.push_back(n ? base64_encode(*n) : std::string());
  return out;
}

asio::awaitable<UploadOutcome> save_version(const IngestContext& ctx,
                                            std::shared_ptr<IngestJob> job,
                                            const VersionTarget& target, const std::string& digest,
                                            nlohmann::json nonces) {
  // The node id is checked before any request is made.
  if (!is_file_node_id(target.node_id)) {
    remove_ingest_job(ctx, job->id, true);
    co_return refused(400, "bad file id");
  }
  const nlohmann::json body{{"base_sha256", target.base_sha256}, {"device", target.device},
                            {"file_id", job->file_id},           {"nonces", std::move(nonces)},
                            {"session", target.session},         {"sha256", digest}};
  const std::string path = fmt::format("/api/files/{}/versions", target.node_id);
  std::string message;
  bool maybe_landed = false;
  for (unsigned attempt = 1; attempt <= kSaveAttempts; ++attempt) {
    if (attempt > 1) co_await ctx.timer->wait_for(kSaveBackoff.delay(attempt - 2));
    // The job's own session: a try after its sign-in ended is not made.
    Result<http::Request> request =
        job_request(ctx.upstream, ctx.account.get(), job->session, "POST", path);
    if (!request && request.error() == kSignedOut) {
      log::info(log::Target::ingest, "upload {}: {}", job->file_id, kCancelledSignedOut);
      remove_ingest_job(ctx, job->id, !maybe_landed);
      co_return ended(UploadEnd::signed_out, 409, std::string(kCancelledSignedOut));
    }
    if (!request) {
      remove_ingest_job(ctx, job->id, !maybe_landed);
      co_return UploadOutcome{.end = UploadEnd::failed, .code = 500, .error = request.error()};
    }
    http::set_json_body(*request, body);
    request->low_speed = ctx.ingest->options().api_low_speed;
    Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
    // A send that failed may still have reached the service, so `maybe_landed` is set and never
    // cleared.
    if (!reply) {
      message = reply.error();
      maybe_landed = true;
      continue;
    }
    // A 5xx answer is retried without setting `maybe_landed`.
    if (reply->status >= 500) {
      message = fmt::format("server error {}", reply->status);
      continue;
    }
    const nlohmann::json answer = json_or_null(reply->body);
    // Any 2xx is a success. A body that is not a JSON object is replaced by an empty object.
    if (reply->status >= 200 && reply->status <= 299) {
      remove_ingest_job(ctx, job->id, false);
      log::info(log::Target::ingest, "upload {}: saved back ({})", job->file_id,
                string_member(answer, "saved").value_or("?"));
      UploadOutcome out{.end = UploadEnd::saved, .sha256 = digest};
      out.answer = answer.is_object() ? answer : nlohmann::json::object();
      out.version = saved_version(out.answer);
      co_return out;
    }
    // The text comes from "detail", else "error", else a default. A 404 whose text is exactly "Not
    // Found" gets `kNoSavedEdits`.
    std::string refusal =
        string_member(answer, "detail")
            .value_or(string_member(answer, "error").value_or("couldn't save it"));
    if (reply->status == 404 && refusal == "Not Found") refusal = std::string(kNoSavedEdits);
    log::warn(log::Target::ingest, "upload {}: save-back refused ({}): {}", job->file_id,
              reply->status, refusal);
    remove_ingest_job(ctx, job->id, true);
    co_return ended(UploadEnd::refused, reply->status, std::move(refusal));
  }
  // Reached only when every try failed on transport or with 5xx, and `message` holds the last one.
  log::warn(log::Target::ingest, "upload {}: save-back failed: {}", job->file_id, message);
  // A save-back that got no answer may have been made: its plan is left to the service.
  remove_ingest_job(ctx, job->id, !maybe_landed);
  co_return ended(UploadEnd::failed, 502, "couldn't reach Orvanta: " + message);
}

asio::awaitable<UploadOutcome> finalize(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                        const FinishReq& req, const std::string& digest,
                                        nlohmann::json nonces) {
  nlohmann::json body{{"file_id", job->file_id}, {"name", req.name}, {"nonces", std::move(nonces)},
                      {"parent", req.parent},    {"path", req.path}, {"sha256", digest}};
  FinalizeOutcome outcome = co_await finalize_file(ctx, job->session, std::move(body));
  const nlohmann::json& result = outcome.result;
  // Success means the result is an object holding "node". Anything else is a failure.
  if (result.is_object() && result.contains("node")) {
    remove_ingest_job(ctx, job->id, false);
    log::info(log::Target::ingest, "upload {}: encrypted on this computer and secured",
              job->file_id);
    co_return UploadOutcome{.end = UploadEnd::secured, .sha256 = digest, .answer = result["node"]};
  }
  int status = 502;
  // A status that is not a whole number leaves 502.
  if (result.is_object() && result.contains("status")) {
    if (auto s = whole_number(result["status"])) status = static_cast<std::uint16_t>(*s);
  }
  std::string message = string_member(result, "error").value_or("couldn't secure the file");
  log::warn(log::Target::ingest, "upload {}: finalize refused ({}): {}", job->file_id, status,
            message);
  remove_ingest_job(ctx, job->id, !outcome.maybe_landed);
  // A 409 carrying the sign-out text is `signed_out`, any status from 500 up is `failed`, and the
  // rest are `refused`.
  UploadEnd end = status == 409 && message == kCancelledSignedOut ? UploadEnd::signed_out
                  : status >= 500                                 ? UploadEnd::failed
                                                                  : UploadEnd::refused;
  UploadOutcome out = ended(end, status, std::move(message));
  // `code` is clamped to 400–599 while `status` keeps the service's number, so a 302 gives code
  // 400 and status 302.
  out.code = std::clamp(status, 400, 599);
  out.unsure = outcome.maybe_landed;
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<PlannedUpload>, PlanRefusal>> plan_uploads(
    const IngestContext& ctx, std::vector<UploadAsk> files, nlohmann::json regions) {
  using Out = std::expected<std::vector<PlannedUpload>, PlanRefusal>;
  auto refuse = [](PlanRefusal refusal) { return Out(std::unexpected(std::move(refusal))); };
  // Stale jobs are cancelled before a new plan is asked for.
  for (const std::string& id : ctx.ingest->stale_ids(ctx.clock->monotonic_ms())) {
    log::info(log::Target::ingest, "upload {}: abandoned, cleaned up", id);
    cancel_ingest(ctx, id);
  }
  nlohmann::json asked = nlohmann::json::array();
  for (const UploadAsk& f : files) {
    // A missing size is sent as 0.
    asked.push_back({{"size", f.size.value_or(0)},
                     {"content_type", f.content_type},
                     {"parent", f.parent},
                     {"node_id", f.node_id}});
  }
  // The sign-in the plan is asked for, and its session, which the plan request and every later
  // request of its jobs carry: a sign-out while it is on its way stops its jobs too.
  const JobSession session = job_session(ctx.upstream, ctx.account.get());
  // Only a rig runs without the service's client; without it no job could be planned.
  if (!ctx.upstream.api_client) co_return refuse({503, "not connected to the service"});
  // Built under the session taken above; a failure to build it answers 500.
  Result<http::Request> request =
      job_request(ctx.upstream, ctx.account.get(), session, "POST", "/api/upload-plans");
  if (!request) co_return refuse({500, request.error()});
  http::set_json_body(*request,
                      nlohmann::json{{"files", std::move(asked)}, {"regions", std::move(regions)}});
  request->low_speed = ctx.ingest->options().api_low_speed;
  Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
  // No answer at all gives 503 with `retry` set.
  if (!reply) {
    co_return refuse(
        {.status = 503, .error = "server unreachable: " + reply.error(), .retry = true});
  }
  if (reply->status < 200 || reply->status > 299) {
    const int status = reply->status;
    std::string message =
        http::refusal_text(reply->body).value_or(fmt::format("upload plan refused ({})", status));
    // 404, 405 and 501 set the refusal's third field and are logged; other non-2xx statuses leave
    // it false.
    const bool fallback = status == 404 || status == 405 || status == 501;
    if (fallback) {
      log::warn(log::Target::ingest, "upload plans unavailable ({}): using the staging path",
                status);
    }
    co_return refuse({status, std::move(message), fallback});
  }

  // The answer carries every fragment key: read into wiped memory, and never quoted.
  Result<SecretJson> parsed = parse_secret_json(reply->body);
  // The raw body is zeroed right after parsing, whether or not the parse succeeded.
  secure_zero(reply->body.data(), reply->body.size());
  if (!parsed) co_return refuse({502, "unreadable upload plans", true});
  SecretJson answer = std::move(*parsed);
  // The destructor wipes the strings of `answer` on every exit, including each `co_return`
  // refusal. `plans` points into `answer`.
  struct Wipe {
    SecretJson& doc;
    ~Wipe() { wipe_strings(doc); }
  } wipe{answer};
  const SecretJson* plans = nullptr;
  if (answer.is_object()) {
    const auto it = answer.find("plans");
    if (it != answer.end() && it->is_array()) plans = &*it;
  }
  // The count must match, because plan entries are paired with files by index.
  if (!plans || plans->size() != files.size()) {
    co_return refuse({502, "the server answered for the wrong number of files", true});
  }

  std::vector<PlannedUpload> jobs;
  for (std::size_t i = 0; i < plans->size(); ++i) {
    // Each entry becomes a job or a refusal on its own, so one refused file does not fail the
    // batch.
    jobs.push_back(planned_job(ctx, (*plans)[i], files[i].size, session));
  }
  co_return Out(std::move(jobs));
}

void touch_ingest_job(const IngestContext& ctx, IngestJob& job) {
  job.touch(ctx.clock->monotonic_ms());
}

std::optional<std::string> ingest_job_error(const IngestJob& job) {
  return job.error();
}

asio::awaitable<UploadOutcome> finish_upload(const IngestContext& ctx, std::string id,
                                             FinishReq req) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return refused(404, std::string(kUnknownJob));
  // A sign-in that ended cancels the job before `job_lock` is taken.
  if (ctx.account && !ctx.account->current(job->session.ticket)) {
    cancel_ingest(ctx, id);
    co_return UploadOutcome{
        .end = UploadEnd::signed_out, .code = 409, .error = std::string(kCancelledSignedOut)};
  }
  touch_ingest_job(ctx, *job);
  std::vector<ResultReceiver<bool>> tasks;
  std::string digest;
  {
    Permits held = co_await job->job_lock.acquire();
    // Only one finish may wait for the fragments and finalise the file.
    if (job->finishing) co_return refused(409, "upload is already finishing");
    if (job->cancelled.load()) co_return cancelled_outcome(ctx, *job);
    // Every byte must have arrived: 5 of 10 answers 409 with "sent 5 of 10 bytes".
    if (job->sent != job->size) {
      co_return refused(
          409, fmt::format("upload incomplete: sent {} of {} bytes", job->sent, job->size));
    }
    // After cutting, every fragment must have been started, or the finish is refused.
    co_await cut_fragments(ctx, job);
    if (job->next_fragment != job->fragments.size()) co_return refused(409, "upload incomplete");
    // Set before the tasks are taken, so a later finish sees it and gets 409.
    job->finishing = true;
    Result<std::string> hex = job->sha.finish_hex();
    // A failed digest is recorded as the job's error and leaves the digest empty. The error then
    // fails the upload below.
    if (!hex) job->set_error(hex.error());
    digest = hex.value_or(std::string());
    // The handles are moved out so the wait below runs without `job_lock` held.
    tasks = std::move(job->tasks);
    job->tasks.clear();
  }
  // Each task's result is ignored. The outcome is judged from `stored`, the nonces and the job's
  // error.
  for (ResultReceiver<bool>& task : tasks) (void)co_await task.receive();

  // From here on the outcome is the service's: a cancel is refused rather than abandon a file
  // that may be secured.
  if (!job->begin_finalizing()) co_return cancelled_outcome(ctx, *job);
  std::optional<std::string> error = job->error();
  const std::vector<std::optional<Nonce>> nonces = job->nonces();
  // Nothing is finalised that storage did not take whole.
  if (!error && (job->stored.load() != job->size ||
                 std::any_of(nonces.begin(), nonces.end(), [](const auto& n) { return !n; }))) {
    error = "not every fragment was stored";
  }
  if (error) {
    // Passes true, as for other failures where the service was not asked to secure the file.
    remove_ingest_job(ctx, id, true);
    co_return ended(UploadEnd::failed, 502, std::move(*error));
  }
  nlohmann::json texts = nonces_base64(nonces);
  // A version target saves onto an existing file; otherwise the file is finalised as a new one.
  if (req.version)
    co_return co_await save_version(ctx, job, *req.version, digest, std::move(texts));
  co_return co_await finalize(ctx, job, req, digest, std::move(texts));
}

}  // namespace orvanta
