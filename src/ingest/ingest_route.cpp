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
#include "base/pool_take.h"
#include "drops/file_identity.h"
#include "http/service_api.h"
#include "ingest/ingest_finalize.h"
#include "ingest/ingest_fragment.h"
#include "ingest/ingest_small.h"
#include "proxy/api_request.h"
#include "upload/upload_requests.h"

namespace orvanta {
namespace {

Reply unknown_job() {
  return json_error(404, kUnknownJob);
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

// A fragment's buffer, taken and (when fresh) faulted in off the io threads.
asio::awaitable<std::shared_ptr<BufferPool::Lease>> fragment_buffer(const IngestContext& ctx,
                                                                    std::uint64_t room) {
  co_return std::make_shared<BufferPool::Lease>(co_await take_off_io_threads(
      *ctx.runtime, ctx.ingest->fragment_buffers(), static_cast<std::size_t>(room)));
}

}  // namespace

// Each fragment takes its buffer's share of the budget (waited for here, under the job lock, so
// a fast sender is held back) and then its buffer, into which its plaintext is copied from the
// chunks' own bodies.
asio::awaitable<void> cut_fragments(const IngestContext& ctx,
                                    const std::shared_ptr<IngestJob>& job) {
  while (job->next_fragment < job->fragments.size() && !job->cancelled.load()) {
    const IngestFragment& f = *job->fragments[job->next_fragment];
    if (job->pending.size < f.length) break;
    const std::uint64_t room = job->buffer_bytes;
    Permits held = co_await ctx.ingest->fragment_budget().acquire(permits_for(room));
    const auto length = static_cast<std::size_t>(f.length);
    std::shared_ptr<BufferPool::Lease> buffer = co_await fragment_buffer(ctx, room);
    job->pending.take_into(buffer->chars().first(length));
    job->tasks.push_back(
        spawn_fragment_task(ctx, job, job->next_fragment, std::move(buffer), std::move(held)));
    ++job->next_fragment;
  }
}

namespace {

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
// memory, which cost the digest two to three times as much. The read brings the file's cached
// page in beside the piece: small pieces keep both in the core's cache.
constexpr std::size_t kHashedPiece = 64 * 1024;

// Ends a fragment's fill that was not completed, whichever way the reader leaves it.
struct FillGuard {
  std::shared_ptr<FragmentFill> fill;
  ~FillGuard() {
    if (fill) fill->abandon();
  }
};

// Reads the dropped file fragment by fragment straight into each fragment's buffer, hashing as
// it reads; the same steps and checks as a chunk from the page, without the chunk. Each
// fragment's task starts before its read, and its PUT sends what has been read so far. The job
// lock is held while a fragment is read, so nobody sees the digest or `sent` half-way.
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
    // The read keeps the buffer too: a task stopped half-way lets go of it before the read ends.
    const std::shared_ptr<BufferPool::Lease> buffer = co_await fragment_buffer(ctx, room);
    const std::span<char> plaintext = buffer->chars().first(static_cast<std::size_t>(length));
    const bool last = offset + length == job->size;
    FillGuard guard{std::make_shared<FragmentFill>()};
    job->tasks.push_back(
        spawn_fragment_task(ctx, job, index, buffer, std::move(share), guard.fill));
    // The digest is the job's, under the job lock the reader holds.
    auto read = [reader, job, offset, plaintext, buffer, fill = guard.fill, last, step] {
      ReadFragment out;
      std::size_t told = 0;
      for (std::size_t done = 0; done < plaintext.size();) {
        const std::span<char> piece =
            plaintext.subspan(done, std::min<std::uint64_t>(step, plaintext.size() - done));
        if (Status s = reader->read_exact(offset + done, piece); !s) {
          out.failure = "read failed: " + s.error();
          return out;
        }
        job->sha.update(std::string_view(piece.data(), piece.size()));
        done += piece.size();
        if (done - told >= kBodySlice || done == plaintext.size()) {
          fill->advance(done);
          told = done;
        }
      }
      // After the last read the file must still be the one dropped, so that the digest and
      // the fragments cover one version of it; the last fragment is not finished before that.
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
    guard.fill->complete();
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

nlohmann::json refusal_json(const PlanRefusal& refusal) {
  nlohmann::json out{{"error", refusal.error}};
  if (refusal.fallback) out["fallback"] = *refusal.fallback;
  if (refusal.retry) out["retry"] = true;
  return out;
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
  std::vector<UploadAsk> asks;
  for (const nlohmann::json& f : *files) {
    if (!f.is_object()) {
      asks.emplace_back();
      continue;
    }
    asks.push_back(UploadAsk{f.contains("size") ? non_negative(f["size"]) : std::nullopt,
                             member_text(f, "content_type"), member_text(f, "parent"),
                             member_text(f, "node_id")});
  }
  nlohmann::json regions =
      body->is_object() && body->contains("regions") ? (*body)["regions"] : nlohmann::json();
  auto planned = co_await plan_uploads(ctx, std::move(asks), std::move(regions));
  if (!planned) {
    // Before the service answered, a plain error; after, what it said.
    const PlanRefusal& refusal = planned.error();
    if (!refusal.fallback && !refusal.retry) co_return json_error(refusal.status, refusal.error);
    co_return json_response(refusal.status, refusal_json(refusal));
  }
  nlohmann::json jobs = nlohmann::json::array();
  for (const PlannedUpload& file : *planned) {
    if (const auto* job = std::get_if<std::shared_ptr<IngestJob>>(&file)) {
      jobs.push_back({{"id", (*job)->id}, {"file_id", (*job)->file_id}});
    } else {
      const PlanRefusal& refusal = std::get<PlanRefusal>(file);
      nlohmann::json out = refusal_json(refusal);
      out["status"] = refusal.status;
      jobs.push_back(std::move(out));
    }
  }
  co_return json_response(200, {{"jobs", std::move(jobs)}});
}

}  // namespace

std::shared_ptr<IngestJob> ingest_job(const IngestContext& ctx, std::string_view id) {
  return ctx.ingest->find(id);
}

asio::awaitable<Reply> start_ingest(const IngestContext& ctx, std::string_view body) {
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
  const UploadOutcome outcome = co_await finish_upload(ctx, std::move(id), std::move(req));
  if (outcome.end == UploadEnd::secured) {
    co_return json_response(200, {{"node", outcome.answer}, {"sha256", outcome.sha256}});
  }
  if (outcome.end == UploadEnd::saved) {
    nlohmann::json out = outcome.answer;
    out["sha256"] = outcome.sha256;
    co_return json_response(200, out);
  }
  // A refusal of the request itself says only why; a failure of the finished upload also its
  // status, and whether the file may have been secured all the same.
  if (!outcome.status) co_return json_error(outcome.code, outcome.error);
  nlohmann::json out{{"error", outcome.error}, {"status", *outcome.status}};
  if (outcome.unsure) out["unsure"] = true;
  co_return json_response(outcome.code, out);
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
