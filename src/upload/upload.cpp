#include "upload/upload.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "http/object_storage.h"
#include "proxy/url_checks.h"
#include "upload/from_disk.h"
#include "upload/upload_requests.h"
#include "upload/uploads.h"
#include "base/runtime.h"

namespace orvanta {
namespace {

constexpr std::string_view kUnknown = "unknown or expired upload";

Reply unknown_upload() {
  return json_error(404, kUnknown);
}

// The PUT was ended while it waited for the page's next chunk: the page may start again.
Reply page_too_slow(std::string_view id) {
  log::warn(log::Target::upload, "upload {}: ended, the page's next chunk came too late", id);
  return json_response(409, {{"error", kPageTooSlow}, {"retry", true}});
}

std::uint64_t now(const UploadContext& app) {
  return app.clock->monotonic_now();
}

// The job, unless its sign-in has ended: the page of another sign-in finds nothing.
std::shared_ptr<UploadJob> job_of(const UploadContext& app, std::string_view id) {
  std::shared_ptr<UploadJob> job = app.uploads->find(id);
  if (job && app.account && !app.account->current(job->ticket)) return nullptr;
  return job;
}

// The request body: every chunk received on the channel, in order, until it is closed; curl
// reads each from its chunk buffer. While bytes are still to come, the page's next chunk is
// waited for only so long: storage ends a request body that stays idle (400 RequestTimeout),
// so the PUT is ended first, with a cause the chunk route can name.
class ChunkBodyStream final : public http::SpanBodySource {
 public:
  ChunkBodyStream(std::shared_ptr<ChunkChannel> chunks, std::shared_ptr<UploadJob> job,
                  Timer* timer, std::uint64_t wait_ms)
      : chunks_(std::move(chunks)), job_(std::move(job)), timer_(timer), wait_ms_(wait_ms) {}
  asio::awaitable<Result<std::optional<http::BodySpan>>> next_span() override {
    if (timer_ == nullptr || wait_ms_ == 0 || yielded_ >= job_->size) {
      co_return co_await chunks_->receive();
    }
    std::optional<http::BodySpan> span = co_await chunks_->receive_until(
        *timer_, timer_->deadline_in(std::chrono::milliseconds(wait_ms_)));
    if (!span && !chunks_->closed()) {
      job_->page_too_slow.store(true);
      co_return fail(std::string(kPageTooSlow));
    }
    if (span) yielded_ += span->bytes.size();
    co_return span;
  }

 private:
  std::shared_ptr<ChunkChannel> chunks_;
  std::shared_ptr<UploadJob> job_;
  Timer* const timer_;
  const std::uint64_t wait_ms_;
  std::uint64_t yielded_ = 0;
};

// Sends the PUT and hands its outcome over. A PUT that was stopped hands over nothing. However
// the send ends, the channel is closed then: a chunk waiting for room learns that nobody will
// take it. (Not from a destructor: a frame torn down with the run time at exit must not wake
// waiters that are being torn down too.)
asio::awaitable<void> storage_put_task(std::shared_ptr<http::HttpClient> client,
                                       http::Request request, std::shared_ptr<ChunkChannel> chunks,
                                       std::shared_ptr<PutAbort> abort,
                                       ResultSender<PutOutcome> outcome) {
  PutOutcome result = fail("no HTTP client");
  try {
    if (client) result = co_await client->send(std::move(request));
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  close_and_drop(*chunks);
  if (abort->aborted()) co_return;
  outcome.send(std::move(result));
}

std::string storage_put_error(const std::optional<PutOutcome>& outcome) {
  if (!outcome) return "storage upload was stopped";
  if (!*outcome) return "storage connection failed: " + outcome->error();
  const int status = (*outcome)->status;
  if (const auto code = http::s3_error_code((*outcome)->body)) {
    return fmt::format("storage PUT {} {}", status, *code);
  }
  return fmt::format("storage PUT {}", status);
}

// Waits for the PUT's outcome; nothing when the task ended without one.
asio::awaitable<std::optional<PutOutcome>> wait_for_put(ResultReceiver<PutOutcome> put) {
  co_return co_await put.receive();
}

asio::awaitable<Reply> start_upload(const UploadContext& app, const Request& request) {
  const std::optional<UploadStartReq> req = parse_upload_start(request.body);
  if (!req) co_return json_error(400, "bad upload request");
  const std::optional<Url> url = is_presigned_s3_url(req->url);
  if (!url) co_return json_error(403, "only presigned storage URLs are allowed");
  if (req->size > kMaxUploadSize) {
    co_return json_error(413, "Files over 5 GB can't be uploaded from the desktop app yet");
  }
  if (app.runtime == nullptr) co_return json_error(500, "internal error");

  Uploads& uploads = *app.uploads;
  uploads.sweep(now(app));

  auto chunks = std::make_shared<ChunkChannel>(2);
  const auto strand = asio::make_strand(app.runtime->executor());
  auto abort = std::make_shared<PutAbort>(chunks, strand);

  auto job = std::make_shared<UploadJob>(new_id(), req->size, uploads.options().chunk_size);
  if (app.account) job->ticket = app.account->ticket();
  http::Request put;
  put.method = "PUT";
  put.url = url->text();
  if (!req->content_type.empty()) put.headers.emplace_back("content-type", req->content_type);
  put.body = http::StreamedBody{
      std::make_shared<ChunkBodyStream>(chunks, job, app.timer, uploads.options().page_wait_ms),
      req->size};
  put.low_speed = uploads.options().low_speed;
  auto [sender, receiver] = make_result_slot<PutOutcome>();

  job->abort = abort;
  job->chunks = chunks;
  job->put.emplace(std::move(receiver));
  job->last_activity = now(app);

  asio::co_spawn(
      strand,
      storage_put_task(app.storage_client, std::move(put), chunks, abort, std::move(sender)),
      asio::bind_cancellation_slot(abort->slot(), asio::detached));

  const std::string id = job->id;
  uploads.insert(std::move(job));
  log::info(log::Target::upload, "upload {}: started, {} bytes", id, req->size);
  co_return json_response(200, {{"id", id}, {"chunk_size", uploads.options().chunk_size}});
}

Reply status(const UploadContext& app, std::string_view id) {
  if (std::optional<std::string> failure = app.uploads->take_failure(id)) {
    return json_response(200, {{"error", *failure}});
  }
  const std::shared_ptr<UploadJob> job = job_of(app, id);
  if (!job) return unknown_upload();
  return json_response(200, {{"sent", job->sent_copy.load()}, {"size", job->size}});
}

asio::awaitable<Reply> finish_upload(const UploadContext& app, std::string id) {
  if (!job_of(app, id)) co_return unknown_upload();
  const std::shared_ptr<UploadJob> job = app.uploads->take(id);
  if (!job) co_return unknown_upload();
  // A chunk holding the lock short of the last byte may be waiting on storage that has
  // stalled: the upload cannot complete, so its PUT is stopped first rather than waited for.
  std::optional<Permits> held = job->job_lock.try_acquire();
  if (!held) {
    if (job->sent_copy.load() != job->size) job->abort->abort();
    held.emplace(co_await job->job_lock.acquire());
  }

  if (job->sent != job->size) {
    job->abort->abort();
    job->put.reset();
    const std::string message =
        fmt::format("upload incomplete: sent {} of {} bytes", job->sent, job->size);
    log::warn(log::Target::upload, "upload {}: {}", id, message);
    co_return json_error(409, message);
  }
  if (job->chunks) job->chunks->close();  // the request body ends
  job->chunks.reset();
  if (!job->put) co_return json_error(409, "upload already finished");
  ResultReceiver<PutOutcome> put = std::move(*job->put);
  job->put.reset();
  const std::optional<PutOutcome> outcome = co_await wait_for_put(std::move(put));

  if (job->page_too_slow.load()) co_return page_too_slow(id);
  if (!outcome || !*outcome) {
    const std::string text = storage_put_error(outcome);
    log::warn(log::Target::upload, "upload {}: {}", id, text);
    co_return json_error(502, text);
  }
  const http::Response& answer = **outcome;
  if (answer.status < 200 || answer.status > 299) {
    const std::optional<std::string> code = http::s3_error_code(answer.body);
    log::warn(log::Target::upload, "upload {}: storage answered {} {}", id, answer.status,
              code.value_or(""));
    const std::string error = code ? fmt::format("storage PUT {} {}", answer.status, *code)
                                   : fmt::format("storage PUT {}", answer.status);
    co_return json_response(502, {{"status", answer.status}, {"error", error}});
  }
  const Result<std::string> digest = job->sha.finish_hex();
  if (!digest) co_return json_error(500, digest.error());
  log::info(log::Target::upload, "upload {}: stored ({})", id, answer.status);
  co_return json_response(200, {{"status", answer.status}, {"sha256", *digest}});
}

asio::awaitable<Reply> from_disk(const UploadContext& app, std::string id, const Request& request) {
  const std::optional<std::string> source = parse_from_disk_request(request.body);
  if (!source) co_return json_error(400, "bad request");
  const std::optional<DropEntry> entry =
      app.drops ? app.drops->dropped_file(*source) : std::nullopt;
  if (!entry) co_return json_error(404, std::string(kDropGone));
  const std::shared_ptr<UploadJob> job = job_of(app, id);
  if (!job) co_return unknown_upload();
  // Another sign-in's drop is as unknown as one never made.
  if (!(entry->ticket == job->ticket)) co_return json_error(404, std::string(kDropGone));

  // Still the file that was dropped: same place on the disk, same size, untouched.
  bool same = false;
  try {
    auto check = [path = entry->path, expected = entry->identity] {
      const Result<FileIdentity> now = read_identity(path);
      return now && *now == expected;
    };
    same = co_await run_blocking(*app.runtime, check);
  } catch (const std::exception&) {
    same = false;
  }
  if (!same || entry->identity.size != job->size) {
    co_await cancel_upload(app, id);
    co_return json_error(409, kFileChanged);
  }
  start_upload_from_disk(app, std::move(id), *entry, job->size);
  co_return empty_response(202);
}

}  // namespace

asio::awaitable<std::shared_ptr<ChunkBuffer>> take_chunk_buffer(UploadJob& job, std::size_t n) {
  Permits slot = co_await job.chunk_slots.acquire(1);
  BufferPool::Lease bytes = job.chunk_buffers.take(n);
  co_return std::make_shared<ChunkBuffer>(ChunkBuffer{std::move(slot), std::move(bytes)});
}

asio::awaitable<Reply> upload_chunk(const UploadContext& app, std::string id, std::uint64_t offset,
                                    PlainChunk chunk) {
  const std::shared_ptr<UploadJob> job = job_of(app, id);
  if (!job) co_return unknown_upload();
  Permits held = co_await job->job_lock.acquire();
  job->last_activity = now(app);

  const std::uint64_t length = chunk.filled ? chunk.filled->bytes.size() : chunk.page.size();
  if (offset != job->sent) {
    const std::uint64_t expected = job->sent;
    held.release();
    co_await cancel_upload(app, id);
    co_return json_error(
        409, fmt::format("upload out of step: expected offset {}, got {}", expected, offset));
  }
  if (length == 0 || length > job->size - job->sent) {
    held.release();
    co_await cancel_upload(app, id);
    co_return json_error(400, "chunk is empty or runs past the declared size");
  }
  if (!job->chunks) co_return json_error(409, "upload already finished");
  if (job->page_too_slow.load()) {
    held.release();
    app.uploads->take(id);
    job->abort->abort();
    co_return page_too_slow(id);
  }

  std::shared_ptr<ChunkBuffer> buffer = std::move(chunk.filled);
  if (!buffer) {
    // Waits while the job's buffers are all on their way (a stopped PUT gives them back).
    buffer = co_await take_chunk_buffer(*job, static_cast<std::size_t>(length));
    std::memcpy(buffer->bytes.chars().data(), chunk.page.data(), chunk.page.size());
  }
  const std::span<const char> bytes(buffer->bytes.chars().data(), static_cast<std::size_t>(length));
  // On the pool: 8 MiB take tens of milliseconds to hash, too long for a request thread. The
  // lock keeps the digest in the chunks' order.
  auto hash = [job, bytes] {
    job->sha.update(std::string_view(bytes.data(), bytes.size()));
    return true;
  };
  co_await run_blocking(*app.runtime, hash);
  // Named: g++ 12 frees a braced temporary inside a co_await twice.
  http::BodySpan span{bytes, std::move(buffer)};
  const bool queued = co_await job->chunks->send(std::move(span));
  if (!queued) {
    // The storage request has ended (refused, failed, or stopped).
    std::string text = "storage connection closed";
    if (job->put) {
      ResultReceiver<PutOutcome> put = std::move(*job->put);
      job->put.reset();
      text = storage_put_error(co_await wait_for_put(std::move(put)));
    }
    held.release();
    app.uploads->take(id);
    if (job->page_too_slow.load()) co_return page_too_slow(id);
    log::warn(log::Target::upload, "upload {}: storage PUT ended early: {}", id, text);
    co_return json_error(502, text);
  }
  job->sent += length;
  job->sent_copy.store(job->sent);
  co_return empty_response(204);
}

asio::awaitable<void> cancel_upload(const UploadContext& app, std::string id) {
  const std::shared_ptr<UploadJob> job = app.uploads->take(id);
  if (!job) co_return;
  // First stop the PUT: a chunk holding the lock while it waits on storage then lets go.
  job->abort->abort();
  Permits held = co_await job->job_lock.acquire();
  if (job->chunks) job->chunks->close();
  job->chunks.reset();
  job->put.reset();
  log::info(log::Target::upload, "upload {}: cancelled", id);
}

asio::awaitable<Reply> handle_upload(const UploadContext& app, const Request& request) {
  const std::vector<std::string_view> segments = upload_segments(request.path);
  const std::string_view method = request.method;
  if (segments.empty() && method == "POST") co_return co_await start_upload(app, request);
  if (segments.size() == 1) {
    std::string id(segments[0]);
    if (method == "PUT") {
      const std::optional<std::uint64_t> offset = parse_offset(request.query);
      if (!offset) co_return json_error(400, "missing offset");
      PlainChunk chunk{request.body.view(), nullptr};
      co_return co_await upload_chunk(app, std::move(id), *offset, std::move(chunk));
    }
    if (method == "GET") co_return status(app, id);
    if (method == "DELETE") {
      co_await cancel_upload(app, std::move(id));
      co_return empty_response(204);
    }
  }
  if (segments.size() == 2 && method == "POST") {
    std::string id(segments[0]);
    if (segments[1] == "finish") co_return co_await finish_upload(app, std::move(id));
    if (segments[1] == "from-disk") co_return co_await from_disk(app, std::move(id), request);
  }
  co_return json_error(405, "method not allowed");
}

}  // namespace orvanta
