#include "ingest/ingest_route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "drops/file_identity.h"
#include "http/service_api.h"
#include "ingest/ingest_finalize.h"
#include "ingest/ingest_fragment.h"
#include "ingest/ingest_small.h"
#include "proxy/api_request.h"
#include "upload/upload_requests.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kUnknownJob = "unknown or expired upload";
constexpr unsigned kSaveAttempts = 3;
constexpr std::string_view kNoSavedEdits =
    "the Orvanta server doesn't take saved edits yet (an update is on its way). Your edited copy "
    "is still open on this computer, so nothing is lost";

Reply unknown_job() {
  return json_error(404, kUnknownJob);
}

// Why a cancelled job ended: its sign-in's end, or a cancel.
std::string_view cancelled_text(const IngestContext& ctx, const IngestJob& job) {
  if (ctx.account && !ctx.account->current(job.session.ticket)) return kCancelledSignedOut;
  return "cancelled";
}

std::uint64_t now_ms(const IngestContext& ctx) {
  return ctx.clock->monotonic_ms();
}

std::optional<std::string> secret_text(const SecretJson& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const SecretJson::string_t&>();
  return std::string(text.data(), text.size());
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return value.get<std::uint64_t>();
  return std::nullopt;
}

std::string member_text(const nlohmann::json& value, const char* key) {
  return string_member(value, key).value_or(std::string());
}

// A buffer's share of the budget: one permit more than its whole mebibytes, at most all.
std::size_t permits_for(std::uint64_t length) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>((length >> 20) + 1, Ingest::kFragmentBudget));
}

// Every fragment of a job takes a buffer of one size, room for its largest fragment and the
// tag, so that a batch of files whose short last fragments come between full ones reuses the
// pool's buffers: one of another size would map fresh memory, whose first touches cost several
// times a reused buffer's.
std::uint64_t buffer_bytes(const std::vector<std::unique_ptr<IngestFragment>>& fragments) {
  std::uint64_t largest = 0;
  for (const auto& f : fragments) largest = std::max(largest, f->length);
  return largest + crypto::kTagBytes;
}

// Cuts every fragment that the received plaintext completes, strictly in order, each taking its
// buffer's share of the budget (waited for here, under the job lock, so a fast sender is held
// back) and then its buffer, into which its plaintext is copied from the chunks' own bodies.
asio::awaitable<void> cut_fragments(const IngestContext& ctx,
                                    const std::shared_ptr<IngestJob>& job) {
  while (job->next_fragment < job->fragments.size() && !job->cancelled.load()) {
    const IngestFragment& f = *job->fragments[job->next_fragment];
    if (job->pending.size < f.length) break;
    const std::uint64_t room = job->buffer_bytes;
    Permits held = co_await ctx.ingest->fragment_budget().acquire(permits_for(room));
    const auto length = static_cast<std::size_t>(f.length);
    BufferPool::Lease buffer = ctx.ingest->fragment_buffers().take(static_cast<std::size_t>(room));
    job->pending.take_into(buffer.chars().first(length));
    job->tasks.push_back(
        spawn_fragment_task(ctx, job, job->next_fragment, std::move(buffer), std::move(held)));
    ++job->next_fragment;
  }
}

// Why a chunk of length bytes at offset cannot be taken now, if it cannot. Under the job lock.
std::optional<std::string> chunk_refusal(const IngestJob& job, std::uint64_t offset,
                                         std::uint64_t length) {
  if (job.cancelled.load()) return "cancelled";
  if (job.finishing) return "upload is already finishing";
  if (offset != job.sent) {
    return fmt::format("upload out of step: expected offset {}, got {}", job.sent, offset);
  }
  if (length == 0 || length > job.size - job.sent)
    return "chunk is empty or runs past the file's size";
  return std::nullopt;
}

nlohmann::json nonces_base64(const std::vector<std::optional<Nonce>>& nonces) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& n : nonces) out.push_back(n ? base64_encode(*n) : std::string());
  return out;
}

asio::awaitable<Reply> save_version(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                    const VersionTarget& target, const std::string& digest,
                                    nlohmann::json nonces) {
  if (!is_file_node_id(target.node_id)) {
    remove_ingest_job(ctx, job->id, true);
    co_return json_error(400, "bad file id");
  }
  const nlohmann::json body{{"base_sha256", target.base_sha256}, {"device", target.device},
                            {"file_id", job->file_id},           {"nonces", std::move(nonces)},
                            {"session", target.session},         {"sha256", digest}};
  const std::string path = fmt::format("/api/files/{}/versions", target.node_id);
  std::string message;
  bool maybe_landed = false;
  for (unsigned attempt = 1; attempt <= kSaveAttempts; ++attempt) {
    if (attempt > 1) co_await ctx.timer->wait_for(milliseconds(attempt == 2 ? 2000 : 4000));
    // The job's own session: a try after its sign-in ended is not made.
    Result<http::Request> request =
        job_request(ctx.upstream, ctx.account.get(), job->session, "POST", path);
    if (!request && request.error() == kSignedOut) {
      log::info(log::Target::ingest, "upload {}: {}", job->file_id, kCancelledSignedOut);
      remove_ingest_job(ctx, job->id, !maybe_landed);
      co_return json_response(409, {{"error", kCancelledSignedOut}, {"status", 409}});
    }
    if (!request) co_return json_error(500, request.error());
    http::set_json_body(*request, body);
    request->low_speed = ctx.ingest->options().api_low_speed;
    Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
    if (!reply) {
      message = reply.error();
      maybe_landed = true;
      continue;
    }
    if (reply->status >= 500) {
      message = fmt::format("server error {}", reply->status);
      continue;
    }
    const nlohmann::json answer = json_or_null(reply->body);
    if (reply->status >= 200 && reply->status <= 299) {
      remove_ingest_job(ctx, job->id, false);
      log::info(log::Target::ingest, "upload {}: saved back ({})", job->file_id,
                string_member(answer, "saved").value_or("?"));
      nlohmann::json out = answer.is_object() ? answer : nlohmann::json::object();
      out["sha256"] = digest;
      co_return json_response(200, out);
    }
    std::string refusal =
        string_member(answer, "detail")
            .value_or(string_member(answer, "error").value_or("couldn't save it"));
    if (reply->status == 404 && refusal == "Not Found") refusal = std::string(kNoSavedEdits);
    log::warn(log::Target::ingest, "upload {}: save-back refused ({}): {}", job->file_id,
              reply->status, refusal);
    remove_ingest_job(ctx, job->id, true);
    co_return json_response(reply->status, {{"error", refusal}, {"status", reply->status}});
  }
  log::warn(log::Target::ingest, "upload {}: save-back failed: {}", job->file_id, message);
  // A save-back that got no answer may have been made: its plan is left to the service.
  remove_ingest_job(ctx, job->id, !maybe_landed);
  co_return json_response(502, {{"error", "couldn't reach Orvanta: " + message}, {"status", 502}});
}

asio::awaitable<Reply> finalize(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                const FinishReq& req, const std::string& digest,
                                nlohmann::json nonces) {
  nlohmann::json body{{"file_id", job->file_id}, {"name", req.name}, {"nonces", std::move(nonces)},
                      {"parent", req.parent},    {"path", req.path}, {"sha256", digest}};
  FinalizeOutcome outcome = co_await finalize_file(ctx, job->session, std::move(body));
  const nlohmann::json& result = outcome.result;
  if (result.is_object() && result.contains("node")) {
    remove_ingest_job(ctx, job->id, false);
    log::info(log::Target::ingest, "upload {}: encrypted on this computer and secured",
              job->file_id);
    co_return json_response(200, {{"node", result["node"]}, {"sha256", digest}});
  }
  int status = 502;
  if (result.is_object() && result.contains("status")) {
    if (auto s = non_negative(result["status"])) status = static_cast<std::uint16_t>(*s);
  }
  const std::string message = string_member(result, "error").value_or("couldn't secure the file");
  log::warn(log::Target::ingest, "upload {}: finalize refused ({}): {}", job->file_id, status,
            message);
  remove_ingest_job(ctx, job->id, !outcome.maybe_landed);
  nlohmann::json out{{"error", message}, {"status", status}};
  // The service may have secured the file all the same: uploading it again could make two.
  if (outcome.maybe_landed) out["unsure"] = true;
  co_return json_response(std::clamp(status, 400, 599), out);
}

asio::awaitable<Reply> status_of(const IngestContext& ctx, std::string_view id) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return unknown_job();
  touch_ingest_job(ctx, *job);
  nlohmann::json out{{"sent", job->sent_copy.load()},
                     {"uploaded", std::min(job->uploaded.load(), job->size)},
                     {"stored", job->stored.load()},
                     {"size", job->size}};
  if (auto error = job->error()) out["error"] = *error;
  co_return json_response(200, out);
}

// The registered drop behind source, still the file that was dropped (same place on the disk,
// same size, untouched) and as large as job's plan; else the refusal, the job cancelled when
// the file is another now.
asio::awaitable<std::variant<DropEntry, Reply>> checked_drop(const IngestContext& ctx,
                                                             const std::string& id,
                                                             const IngestJob& job,
                                                             std::string_view source) {
  std::optional<DropEntry> entry = ctx.drops ? ctx.drops->dropped_file(source) : std::nullopt;
  // Another sign-in's drop is as unknown as one never made.
  if (entry && !(entry->ticket == job.session.ticket)) entry.reset();
  if (!entry) co_return json_error(404, std::string(kDropGone));
  bool same = entry->identity.size == job.size;
  if (same) {
    auto check = [path = entry->path, expected = entry->identity] {
      const Result<FileIdentity> now = read_identity(path);
      return now && *now == expected;
    };
    try {
      same = co_await run_blocking(*ctx.runtime, check);
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    cancel_ingest(ctx, id);
    co_return json_error(409, kFileChanged);
  }
  co_return std::move(*entry);
}

asio::awaitable<Reply> from_disk(const IngestContext& ctx, std::string id, std::string_view body) {
  const std::string source = string_member(json_or_null(body), "source").value_or(std::string());
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return unknown_job();
  touch_ingest_job(ctx, *job);
  std::variant<DropEntry, Reply> checked = co_await checked_drop(ctx, id, *job, source);
  if (Reply* refused = std::get_if<Reply>(&checked)) co_return std::move(*refused);
  spawn_ingest_from_disk(ctx, job, std::move(std::get<DropEntry>(checked)));
  co_return empty_response(202);
}

// What the disk reader's blocking step gives back.
struct ReadFragment {
  std::optional<std::string> failure;
};

// The disk reader adds each piece to the file's digest as soon as it has read it, while the
// piece is still in the core's own cache: hashed later, the fragment's bytes come back from
// memory, which cost the digest two to three times as much.
constexpr std::size_t kHashedPiece = 256 * 1024;

// Reads the dropped file fragment by fragment straight into each fragment's buffer, hashing as
// it reads, and starts the fragment's task; the same steps and checks as a chunk from the page,
// without the chunk. The job lock is held while a fragment is read, so nobody sees the digest or
// `sent` half-way.
asio::awaitable<void> ingest_from_disk_task(IngestContext ctx, std::shared_ptr<IngestJob> job,
                                            DropEntry entry) {
  auto open = [path = entry.path, identity = entry.identity] {
    return open_dropped(path, identity);
  };
  OpenedDrop opened = co_await run_blocking(*ctx.runtime, open);
  if (!opened.reader) {
    job->set_error(opened.failure.kind == DroppedFileReader::OpenError::changed
                       ? std::string(kFileChanged)
                       : "can't open the file: " + opened.failure.message);
    co_return;
  }
  const std::shared_ptr<DroppedFileReader> reader = opened.reader;
  const std::uint64_t step =
      std::clamp<std::uint64_t>(ctx.ingest->options().chunk_size, 1, kHashedPiece);
  std::uint64_t offset = 0;  // bytes read and hashed
  std::optional<std::string> refusal;
  while (offset < job->size && !job->cancelled.load() && !job->error()) {
    const Permits locked = co_await job->job_lock.acquire();
    touch_ingest_job(ctx, *job);
    co_await cut_fragments(ctx, job);  // empty fragments before this one
    const std::size_t index = job->next_fragment;
    if (index >= job->fragments.size()) break;  // a plan always covers the file
    const std::uint64_t length = job->fragments[index]->length;
    refusal = chunk_refusal(*job, offset, length);
    if (refusal) break;
    const std::uint64_t room = job->buffer_bytes;
    Permits share = co_await ctx.ingest->fragment_budget().acquire(permits_for(room));
    BufferPool::Lease buffer = ctx.ingest->fragment_buffers().take(static_cast<std::size_t>(room));
    const std::span<char> plaintext = buffer.chars().first(static_cast<std::size_t>(length));
    const bool last = offset + length == job->size;
    // The digest is the job's, under the job lock the reader holds.
    auto read = [reader, job, offset, plaintext, last, step] {
      ReadFragment out;
      for (std::size_t done = 0; done < plaintext.size();) {
        const std::span<char> piece =
            plaintext.subspan(done, std::min<std::uint64_t>(step, plaintext.size() - done));
        if (Status s = reader->read_exact(offset + done, piece); !s) {
          out.failure = "read failed: " + s.error();
          return out;
        }
        job->sha.update(std::string_view(piece.data(), piece.size()));
        done += piece.size();
      }
      // After the last read the file must still be the one dropped, so that the digest and
      // the fragments cover one version of it.
      if (last) {
        if (Status same = reader->check_unchanged(); !same) out.failure = std::string(kFileChanged);
      }
      return out;
    };
    ReadFragment read_result = co_await run_blocking(*ctx.runtime, read);
    if (read_result.failure) {
      job->set_error(*read_result.failure);
      break;
    }
    job->sent += length;
    job->sent_copy.store(job->sent);
    job->tasks.push_back(spawn_fragment_task(ctx, job, index, std::move(buffer), std::move(share)));
    ++job->next_fragment;
    offset += length;
  }
  if (refusal) {
    cancel_ingest(ctx, job->id);
    job->set_error(*refusal);
  }
}

asio::awaitable<void> guarded_from_disk(IngestContext ctx, std::shared_ptr<IngestJob> job,
                                        DropEntry entry) {
  try {
    co_await ingest_from_disk_task(ctx, job, std::move(entry));
  } catch (const std::exception& e) {
    job->set_error(std::string("read failed: ") + e.what());
  }
}

asio::awaitable<Reply> plan_start(const IngestContext& ctx, std::string_view text) {
  const Result<nlohmann::json> body = parse_json(text);
  if (!body) co_return json_error(400, "bad plan request");
  const nlohmann::json* files = nullptr;
  if (body->is_object()) {
    const auto it = body->find("files");
    if (it != body->end() && it->is_array()) files = &*it;
  }
  if (!files || files->empty() || files->size() > kMaxIngestFiles) {
    co_return json_error(400, "send 1 to 100 files");
  }
  std::vector<std::optional<std::uint64_t>> sizes;
  nlohmann::json asked = nlohmann::json::array();
  for (const nlohmann::json& f : *files) {
    std::optional<std::uint64_t> size =
        f.is_object() && f.contains("size") ? non_negative(f["size"]) : std::nullopt;
    sizes.push_back(size);
    asked.push_back({{"size", size.value_or(0)},
                     {"content_type", f.is_object() ? member_text(f, "content_type") : ""},
                     {"parent", f.is_object() ? member_text(f, "parent") : ""},
                     {"node_id", f.is_object() ? member_text(f, "node_id") : ""}});
  }
  nlohmann::json regions =
      body->is_object() && body->contains("regions") ? (*body)["regions"] : nlohmann::json();
  // The sign-in the plan is asked for, and its session, which the plan request and every later
  // request of its jobs carry: a sign-out while it is on its way stops its jobs too.
  const JobSession session = job_session(ctx.upstream, ctx.account.get());
  // Only a rig runs without the service's client; without it no job could be planned.
  if (!ctx.upstream.api_client) co_return json_error(503, "not connected to the service");
  Result<http::Request> request =
      job_request(ctx.upstream, ctx.account.get(), session, "POST", "/api/upload-plans");
  if (!request) co_return json_error(500, request.error());
  http::set_json_body(*request, nlohmann::json{{"files", std::move(asked)}, {"regions", regions}});
  request->low_speed = ctx.ingest->options().api_low_speed;
  Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
  if (!reply) {
    co_return json_response(503,
                            {{"error", "server unreachable: " + reply.error()}, {"retry", true}});
  }
  if (reply->status < 200 || reply->status > 299) {
    const int status = reply->status;
    const std::string message =
        http::refusal_text(reply->body).value_or(fmt::format("upload plan refused ({})", status));
    const bool fallback = status == 404 || status == 405 || status == 501;
    if (fallback) {
      log::warn(log::Target::ingest, "upload plans unavailable ({}): using the staging path",
                status);
    }
    co_return json_response(status, {{"error", message}, {"fallback", fallback}});
  }

  // The answer carries every fragment key: read into wiped memory, and never quoted.
  Result<SecretJson> parsed = parse_secret_json(reply->body);
  secure_zero(reply->body.data(), reply->body.size());
  if (!parsed)
    co_return json_response(502, {{"error", "unreadable upload plans"}, {"fallback", true}});
  SecretJson answer = std::move(*parsed);
  struct Wipe {
    SecretJson& doc;
    ~Wipe() { wipe_strings(doc); }
  } wipe{answer};
  const SecretJson* plans = nullptr;
  if (answer.is_object()) {
    const auto it = answer.find("plans");
    if (it != answer.end() && it->is_array()) plans = &*it;
  }
  if (!plans || plans->size() != files->size()) {
    co_return json_response(
        502, {{"error", "the server answered for the wrong number of files"}, {"fallback", true}});
  }

  nlohmann::json jobs = nlohmann::json::array();
  for (std::size_t i = 0; i < plans->size(); ++i) {
    const SecretJson& entry = (*plans)[i];
    if (std::optional<std::string> refusal = secret_text(entry, "error")) {
      int status = 400;
      if (const auto s = entry.find("status"); s != entry.end()) {
        if (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)) {
          status = static_cast<int>(std::min<std::uint64_t>(s->get<std::uint64_t>(), 999));
        }
      }
      jobs.push_back({{"error", *refusal}, {"status", status}, {"fallback", status == 413}});
      continue;
    }
    Result<UploadPlan> plan = parse_plan(entry);
    Result<std::vector<std::unique_ptr<IngestFragment>>> fragments =
        plan ? check_plan(*plan, sizes[i], ctx.url_check, ctx.ingest->options().max_fragment)
             : Result<std::vector<std::unique_ptr<IngestFragment>>>(
                   fail("unreadable plan: " + plan.error()));
    if (!fragments) {
      log::warn(log::Target::ingest, "upload plan refused: {}", fragments.error());
      jobs.push_back({{"error", fragments.error()}, {"status", 502}, {"fallback", true}});
      continue;
    }
    auto job = std::make_shared<IngestJob>(new_id(), plan->file_id, plan->size, plan->aad_version);
    job->fragments = std::move(*fragments);
    job->buffer_bytes = buffer_bytes(job->fragments);
    job->session = session;
    job->touch(now_ms(ctx));
    jobs.push_back({{"id", job->id}, {"file_id", job->file_id}});
    ctx.ingest->insert(std::move(job));
  }
  co_return json_response(200, {{"jobs", std::move(jobs)}});
}

}  // namespace

std::shared_ptr<IngestJob> ingest_job(const IngestContext& ctx, std::string_view id) {
  return ctx.ingest->find(id);
}

void touch_ingest_job(const IngestContext& ctx, IngestJob& job) {
  job.touch(now_ms(ctx));
}

std::optional<std::string> ingest_job_error(const IngestJob& job) {
  return job.error();
}

asio::awaitable<Reply> start_ingest(const IngestContext& ctx, std::string_view body) {
  for (const std::string& id : ctx.ingest->stale_ids(now_ms(ctx))) {
    log::info(log::Target::ingest, "upload {}: abandoned, cleaned up", id);
    cancel_ingest(ctx, id);
  }
  co_return co_await plan_start(ctx, body);
}

asio::awaitable<Reply> ingest_chunk(const IngestContext& ctx, std::string id, std::uint64_t offset,
                                    ChunkBytes chunk) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return unknown_job();
  touch_ingest_job(ctx, *job);
  std::optional<std::string> failure;
  if (job->cancelled.load()) {
    failure = "cancelled";
  } else if (auto error = job->error()) {
    failure = *error;
  } else {
    Permits held = co_await job->job_lock.acquire();
    failure = chunk_refusal(*job, offset, chunk.bytes.size());
    if (!failure) {
      job->sha.update(chunk.bytes);
      job->sent += chunk.bytes.size();
      job->sent_copy.store(job->sent);
      job->pending.append(std::move(chunk));
      co_await cut_fragments(ctx, job);
    }
  }
  if (failure) {
    cancel_ingest(ctx, id);
    co_return json_error(409, *failure);
  }
  co_return empty_response(204);
}

asio::awaitable<Reply> finish_ingest(const IngestContext& ctx, std::string id, FinishReq req) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return unknown_job();
  if (ctx.account && !ctx.account->current(job->session.ticket)) {
    cancel_ingest(ctx, id);
    co_return json_error(409, kCancelledSignedOut);
  }
  touch_ingest_job(ctx, *job);
  std::vector<ResultReceiver<bool>> tasks;
  std::string digest;
  {
    Permits held = co_await job->job_lock.acquire();
    // Only one finish may wait for the fragments and finalise the file.
    if (job->finishing) co_return json_error(409, "upload is already finishing");
    if (job->cancelled.load()) co_return json_error(409, cancelled_text(ctx, *job));
    if (job->sent != job->size) {
      co_return json_error(
          409, fmt::format("upload incomplete: sent {} of {} bytes", job->sent, job->size));
    }
    co_await cut_fragments(ctx, job);
    if (job->next_fragment != job->fragments.size()) co_return json_error(409, "upload incomplete");
    job->finishing = true;
    Result<std::string> hex = job->sha.finish_hex();
    if (!hex) job->set_error(hex.error());
    digest = hex.value_or(std::string());
    tasks = std::move(job->tasks);
    job->tasks.clear();
  }
  for (ResultReceiver<bool>& task : tasks) (void)co_await task.receive();

  // From here on the outcome is the service's: a cancel is refused rather than abandon a file
  // that may be secured.
  if (!job->begin_finalizing()) co_return json_error(409, cancelled_text(ctx, *job));
  std::optional<std::string> error = job->error();
  const std::vector<std::optional<Nonce>> nonces = job->nonces();
  // Nothing is finalised that storage did not take whole.
  if (!error && (job->stored.load() != job->size ||
                 std::any_of(nonces.begin(), nonces.end(), [](const auto& n) { return !n; }))) {
    error = "not every fragment was stored";
  }
  if (error) {
    remove_ingest_job(ctx, id, true);
    co_return json_response(502, {{"error", *error}, {"status", 502}});
  }
  nlohmann::json texts = nonces_base64(nonces);
  if (req.version)
    co_return co_await save_version(ctx, job, *req.version, digest, std::move(texts));
  co_return co_await finalize(ctx, job, req, digest, std::move(texts));
}

bool cancel_ingest(const IngestContext& ctx, std::string_view id) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) return true;
  if (!job->mark_cancelled()) return false;
  job->stop_tasks();
  if (std::optional<Permits> held = job->job_lock.try_acquire()) job->pending.clear();
  log::info(log::Target::ingest, "upload {}: cancelled", job->file_id);
  remove_ingest_job(ctx, id, true);
  return true;
}

void stop_signed_out_ingests(const IngestContext& ctx) {
  if (!ctx.account || !ctx.ingest) return;
  for (const std::shared_ptr<IngestJob>& job : ctx.ingest->jobs()) {
    if (ctx.account->current(job->session.ticket)) continue;
    if (cancel_ingest(ctx, job->id)) {
      log::info(log::Target::ingest, "upload {}: cancelled: signed out", job->file_id);
    }
  }
}

void remove_ingest_job(const IngestContext& ctx, std::string_view id, bool abandon) {
  const std::shared_ptr<IngestJob> job = ctx.ingest->take(id);
  if (job && abandon) spawn_abandon(ctx, job->session, job->file_id);
}

void spawn_ingest_from_disk(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                            DropEntry entry) {
  asio::co_spawn(ctx.runtime->executor(), guarded_from_disk(ctx, std::move(job), std::move(entry)),
                 asio::detached);
}

asio::awaitable<Reply> read_from_disk(const IngestContext& ctx, std::string id,
                                      std::string_view source) {
  const std::shared_ptr<IngestJob> job = ingest_job(ctx, id);
  if (!job) co_return unknown_job();
  touch_ingest_job(ctx, *job);
  std::variant<DropEntry, Reply> checked = co_await checked_drop(ctx, id, *job, source);
  if (Reply* refused = std::get_if<Reply>(&checked)) co_return std::move(*refused);
  co_await guarded_from_disk(ctx, job, std::move(std::get<DropEntry>(checked)));
  if (std::optional<std::string> error = job->error()) {
    cancel_ingest(ctx, id);
    co_return json_error(409, *error);
  }
  if (job->sent_copy.load() != job->size) {
    cancel_ingest(ctx, id);
    co_return json_error(409, job->cancelled.load() ? "cancelled" : "upload incomplete");
  }
  co_return empty_response(204);
}

asio::awaitable<Reply> handle_ingest(const IngestContext& ctx, Request& request) {
  const std::vector<std::string_view> segments = ingest_segments(request.path);
  const std::string_view method = request.method;
  if (segments.size() == 1 && segments[0] == "small" && method == "POST") {
    co_return co_await ingest_small_files(ctx, request);
  }
  if (segments.size() == 1 && segments[0] == "from-disk" && method == "POST") {
    co_return co_await ingest_small_from_disk(ctx, request.body);
  }
  if (!segments.empty() && !is_hex_id(segments[0])) co_return json_error(400, "bad upload id");
  if (segments.empty() && method == "POST") co_return co_await start_ingest(ctx, request.body);
  if (segments.size() == 1) {
    std::string id(segments[0]);
    if (method == "PUT") {
      const std::optional<std::uint64_t> offset = parse_offset(request.query);
      if (!offset) co_return json_error(400, "missing offset");
      ChunkBytes chunk = ChunkBytes::whole(std::move(request.body));
      co_return co_await ingest_chunk(ctx, std::move(id), *offset, std::move(chunk));
    }
    if (method == "GET") co_return co_await status_of(ctx, id);
    if (method == "DELETE") {
      if (!cancel_ingest(ctx, id)) co_return json_error(409, "upload is already finishing");
      co_return empty_response(204);
    }
  }
  if (segments.size() == 2 && method == "POST") {
    std::string id(segments[0]);
    if (segments[1] == "finish") {
      std::optional<FinishReq> req = parse_finish_request(request.body);
      if (!req) co_return json_error(400, "bad finish request");
      co_return co_await finish_ingest(ctx, std::move(id), std::move(*req));
    }
    if (segments[1] == "from-disk") co_return co_await from_disk(ctx, std::move(id), request.body);
  }
  co_return json_error(405, "method not allowed");
}

}  // namespace orvanta
