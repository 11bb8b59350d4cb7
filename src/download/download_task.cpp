#include "download/download_task.h"

#include "http/service_api.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/file_names.h"
#include "base/log.h"
#include "crypto/fragment_cipher.h"
#include "download/download_finish.h"
#include "download/fragment_fetch.h"
#include "download/plan.h"
#include "download/server_copy.h"
#include "download/staging_file.h"
#include "base/runtime.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;

// Removes the staging file when the task ends, however it ends, unless it was handed on.
struct StagingCleanup {
  std::filesystem::path path;
  bool keep = false;
  ~StagingCleanup() {
    if (!keep) remove_staging_file(path);
  }
};

// Collects a plan body into a wiped buffer (it holds the fragment keys) and notes whether the
// head arrived, which tells a refused request from a broken body.
struct PlanBody {
  bool head_seen = false;
  WipedString bytes;
};

class PlanSink final : public http::BodySink {
 public:
  explicit PlanSink(std::shared_ptr<PlanBody> body) : body_(std::move(body)) {}
  asio::awaitable<Result<bool>> start(const http::ReplyHead& head) override {
    body_->head_seen = true;
    co_return head.status >= 200 && head.status <= 299;
  }
  asio::awaitable<Status> write(std::string_view bytes) override {
    body_->bytes.append(bytes.data(), bytes.size());
    co_return Status{};
  }

 private:
  std::shared_ptr<PlanBody> body_;
};

// The in-app path's outcome: the file is in the staging file, or the path failed with a
// message, or the plan was not given (no message, straight to the service's copy).
struct Reassembled {
  DeliveredFile file;
};
struct InAppFailed {
  std::optional<std::string> message;  // none: the plan request was answered without 2xx
  KnownFile known;                     // what the plan said, when one was read
};
using InApp = std::variant<Reassembled, InAppFailed>;

// Blocks kept for the next job go back to the system once no download has used them for this
// long.
constexpr std::chrono::seconds kIdleBlocks{30};

InAppFailed failed(std::string message, KnownFile known = {}) {
  return InAppFailed{std::move(message), std::move(known)};
}

asio::awaitable<InApp> reassemble(const DownloadContext& ctx, const StartReq& req,
                                  const std::shared_ptr<DownloadJob>& job,
                                  const std::filesystem::path& staging, std::string_view purpose) {
  auto request = job_request(ctx.upstream, ctx.account.get(), ctx.session, "GET",
                             fmt::format("/api/download-plan/{}?purpose={}", req.node_id, purpose));
  if (!request) co_return failed("plan request failed: " + request.error());
  request->low_speed = ctx.api_low_speed;
  auto body = std::make_shared<PlanBody>();
  request->sink = std::make_shared<PlanSink>(body);
  Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
  if (!reply) {
    co_return failed((body->head_seen ? "plan download failed: " : "plan request failed: ") +
                     reply.error());
  }
  if (reply->status < 200 || reply->status > 299) co_return InAppFailed{};

  Result<Plan> parsed = parse_plan(body->bytes.view());
  body->bytes.wipe();
  if (!parsed) co_return failed(parsed.error());
  Plan plan = std::move(*parsed);
  const KnownFile known{plan.size, plan.sha256};

  std::vector<Url> urls;
  urls.reserve(plan.fragments.size());
  for (const PlanFragment& f : plan.fragments) {
    auto url = ctx.url_check(f.url);
    if (!url) co_return failed("plan contains a non-storage URL", known);
    urls.push_back(std::move(*url));
  }
  const std::size_t n = plan.fragments.size();
  job->update([&](DownloadStatus& s) {
    s.stage = "fetch";
    s.total = plan.size + crypto::kTagBytes * n;
  });
  auto file = StagingFile::create(staging);
  if (!file) co_return failed("can't write the download: " + file.error(), known);

  const std::size_t limit = fetch_limit(plan.size, n);
  const auto began = std::chrono::steady_clock::now();
  const std::string file_id = plan.file_id;
  const std::uint32_t count = plan.fragment_count;
  const std::uint64_t size = plan.size;
  const std::string expected = plan.sha256;
  crypto::Sha256 sha;
  FragmentFetchInput input{ctx.upstream.storage_client,
                           ctx.runtime,
                           ctx.timer,
                           ctx.storage_low_speed,
                           job,
                           std::move(plan),
                           std::move(urls),
                           limit,
                           ctx.fragment_buffers};
  Status fetched = co_await fetch_fragments(std::move(input), *file, sha);
  if (ctx.fragment_buffers) {
    ctx.fragment_buffers->release_when_idle(ctx.runtime->executor(), kIdleBlocks);
  }
  if (!fetched) co_return failed(fetched.error(), known);

  const std::uint64_t written = file->written();
  auto sync = [&file] { return file->sync_and_close(); };
  Status synced = co_await run_blocking(*ctx.runtime, sync);
  if (!synced) co_return failed("write failed: " + synced.error(), known);
  // Every fragment opened and the plan covered each place once; the length must still agree.
  if (written != size) {
    co_return failed(fmt::format("reassembled file has {} bytes, the plan says {}", written, size),
                     known);
  }

  const double seconds = std::max(
      0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  const double mb = static_cast<double>(size) / 1e6;
  log::info(log::Target::download,
            "download {}: {} fragments (~{:.1f} MB each), {} at a time, {:.1f} MB in {:.1f} s = "
            "{:.2f} MB/s",
            file_id, count, static_cast<double>(size / std::max<std::uint64_t>(1, count)) / 1e6,
            limit, mb, seconds, mb / seconds);
  job->update([](DownloadStatus& s) { s.stage = "verify"; });
  auto digest = sha.finish_hex();
  if (!digest) co_return failed("write failed: " + digest.error(), known);
  if (!expected.empty() && !crypto::same_digest(expected, *digest)) {
    co_return failed("reassembled file failed SHA-256 verification", known);
  }
  co_return Reassembled{DeliveredFile{std::move(*digest), !expected.empty()}};
}

asio::awaitable<void> report_reassembly_failure_task(std::shared_ptr<http::HttpClient> client,
                                                     http::Request request) {
  // Whatever comes back is dropped.
  Result<http::Response> ignored = co_await client->send(std::move(request));
  (void)ignored;
}

void report_reassembly_failure(const DownloadContext& ctx, const StartReq& req,
                               std::string_view message) {
  auto request =
      job_request(ctx.upstream, ctx.account.get(), ctx.session, "POST", "/api/client-log");
  if (!request) return;
  const nlohmann::json report = {
      {"client", "desktop"}, {"error", message}, {"events", nlohmann::json::array()},
      {"file", req.node_id}, {"name", req.name}, {"size", req.size}};
  http::set_json_body(*request, report);
  asio::co_spawn(ctx.runtime->executor(),
                 report_reassembly_failure_task(ctx.upstream.api_client, std::move(*request)),
                 asio::detached);
}

// A cancel (DELETE /__download/{id}) surfaces as whatever the step it hit reports: an aborted
// wait, a cancelled channel, a cancelled request, or a failure that follows from one. The
// task's own cancellation state tells them all apart from a real failure.
asio::awaitable<bool> task_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool is_cancel_code(const boost::system::error_code& code) {
  return code == asio::error::operation_aborted ||
         code == asio::experimental::error::channel_cancelled;
}

void download_failed(const DownloadContext& ctx, const std::string& id, DownloadJob& job,
                     const DownloadFailure& failure) {
  log::warn(log::Target::download, "download {}: failed: {}", id, failure.error);
  if (ctx.notify) ctx.notify("Download failed", failure.error);
  job.update([&](DownloadStatus& s) {
    s.state = "error";
    s.error = failure.error;
    s.http_status = failure.http_status;
  });
}

// Puts the verified file where the request asked for it and ends the job; on the blocking pool
// (a copy to another volume may take long). The staging file is gone after a move, and
// otherwise the cleanup at the task's end removes it.
asio::awaitable<void> finish(const DownloadContext& ctx, const std::string& id, const StartReq& req,
                             const std::shared_ptr<DownloadJob>& job, std::string_view how,
                             const std::string& safe_name, const DeliveredFile& file,
                             const StagingCleanup& staging) {
  FinishInput input{id, staging.path, safe_name, &req, std::string(how), file};
  auto work = [&ctx, &job, &input] { finish_download(ctx, *job, input); };
  co_await run_blocking(*ctx.runtime, work);
}

asio::awaitable<void> run_download(DownloadContext ctx, std::string id, StartReq req,
                                   std::shared_ptr<DownloadJob> job) {
  job->update(
      [&](DownloadStatus& s) { s.disk_unencrypted = ctx.filevault == DiskEncryption::off; });
  const std::string safe_name = safe_file_name(req.name);
  const std::string purpose(download_purpose(req));
  StagingCleanup staging{staging_path(ctx.staging_folder, id)};

  if (req.folder) {
    job->update([](DownloadStatus& s) { s.stage = "server"; });
    // Named, not braced: g++ 12 frees a braced temporary argument of a coroutine twice.
    KnownFile nothing_known;
    std::string path = "/api/download-folder/" + req.node_id;
    auto copy = co_await fetch_server_copy(ctx, std::move(path), staging.path, req.size, job,
                                           std::move(nothing_known));
    if (copy) {
      co_await finish(ctx, id, req, job, "server", safe_name, *copy, staging);
    } else if (co_await task_cancelled()) {
      end_cancelled(*job, id);
    } else {
      download_failed(ctx, id, *job, copy.error());
    }
    co_return;
  }

  InApp in_app = co_await reassemble(ctx, req, job, staging.path, purpose);
  if (auto* done = std::get_if<Reassembled>(&in_app)) {
    co_await finish(ctx, id, req, job, "client", safe_name, done->file, staging);
    co_return;
  }
  InAppFailed& failure = std::get<InAppFailed>(in_app);
  if (co_await task_cancelled()) {  // no fallback for a download nobody wants
    end_cancelled(*job, id);
    co_return;
  }
  if (failure.message) {
    log::warn(log::Target::download,
              "download {}: in-app reassembly failed, falling back to server: {}", id,
              *failure.message);
    report_reassembly_failure(ctx, req, *failure.message);
  }
  remove_staging_file(staging.path);
  job->got.store(0);
  job->update([&](DownloadStatus& s) {
    s.stage = failure.message ? "fallback" : "server";
    s.client_error = failure.message;
  });
  KnownFile known = failure.known;
  // Without a plan, the size the page knows is the one length a copy without a digest can be
  // held to.
  if (!known.size && req.size != 0) {
    known.size = req.size;
    known.size_from_plan = false;
  }
  std::string path = fmt::format("/api/download/{}?purpose={}", req.node_id, purpose);
  auto copy = co_await fetch_server_copy(ctx, std::move(path), staging.path, req.size, job,
                                         std::move(known));
  if (copy) {
    co_await finish(ctx, id, req, job, "server", safe_name, *copy, staging);
  } else if (co_await task_cancelled()) {
    end_cancelled(*job, id);
  } else {
    download_failed(ctx, id, *job, copy.error());
  }
}

}  // namespace

// A failure that is not a value (a fault of ours) still ends the job, so the page stops.
asio::awaitable<void> download_task(DownloadContext ctx, std::string id, StartReq req,
                                    std::shared_ptr<DownloadJob> job) {
  const std::string job_id = id;
  DownloadContext notify_ctx;
  notify_ctx.notify = ctx.notify;
  std::optional<std::string> fault;
  bool cancel = false;
  try {
    co_await run_download(std::move(ctx), std::move(id), std::move(req), job);
  } catch (const boost::system::system_error& e) {
    cancel = is_cancel_code(e.code());
    fault = e.what();
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (fault && (cancel || co_await task_cancelled())) {
    end_cancelled(*job, job_id);
  } else if (fault) {
    log::error(log::Target::download, "download {}: stopped: {}", job_id, *fault);
    download_failed(notify_ctx, job_id, *job, DownloadFailure{"The download stopped unexpectedly"});
  }
}

std::string_view download_purpose(const StartReq& request) {
  if (request.look) return "look";
  if (request.open) return "open";
  return "download";
}

std::filesystem::path staging_path(const std::filesystem::path& staging_folder,
                                   std::string_view id) {
  return staging_folder / (std::string(id) + ".part");
}

std::string start_download(Downloads& downloads, DownloadContext context, StartReq request) {
  const std::uint64_t now = context.clock->monotonic_now();
  Runtime& runtime = *context.runtime;
  return downloads.start(now, [&](const std::string& id, std::shared_ptr<DownloadJob> job) {
    context.session = job_session(context.upstream, context.account.get());
    job->ticket = context.session.ticket;
    auto strand = asio::make_strand(runtime.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<DownloadJob> ended = job;
    asio::co_spawn(
        strand, download_task(std::move(context), id, std::move(request), std::move(job)),
        asio::bind_cancellation_slot(signal->slot(),
                                     [signal, ended](std::exception_ptr) { ended->task_ended(); }));
    return AbortTask([strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
  });
}

}  // namespace orvanta
