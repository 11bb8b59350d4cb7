#include "ingest/ingest_finalize.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <vector>

#include "base/backoff.h"
#include "base/json.h"
#include "base/log.h"
#include "http/service_api.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBatchWindow{40};
constexpr std::size_t kBatchSize = 2;
constexpr std::uint64_t kRetryForMs = 180'000;
// An attempt that got no answer may still have secured the files, and only an answer tells:
// finalising is idempotent per file id, so the next attempt is made even after kRetryForMs (a
// finalize that outlasts the stall limit ends in the service's answer, not in an upload made
// twice), up to this long.
constexpr std::uint64_t kUnansweredForMs = 1'800'000;
// Between tries: 0.5 s, doubling up to 15 s.
constexpr Backoff kFinalizeBackoff{milliseconds(500), milliseconds(15'000)};

nlohmann::json error_result(std::string_view text, int status) {
  return nlohmann::json{{"error", text}, {"status", status}};
}

using Batch = std::vector<FinalizeRequest>;

// Every file of the batch gets the same outcome.
std::vector<FinalizeOutcome> same_for_all(const Batch& batch, const nlohmann::json& result,
                                          bool maybe_landed) {
  return std::vector<FinalizeOutcome>(batch.size(), FinalizeOutcome{result, maybe_landed});
}

// Every try goes with the batch's own session (all its files share one); none is made once
// that sign-in has ended, so a retry never goes out under the next person's session.
asio::awaitable<std::vector<FinalizeOutcome>> send_batch(const IngestContext& ctx,
                                                         const Batch& batch) {
  const Clock& clock = *ctx.clock;
  const std::uint64_t start = clock.monotonic_ms();
  unsigned retries = 0;
  nlohmann::json files = nlohmann::json::array();
  for (const FinalizeRequest& r : batch) files.push_back(r.body);
  const nlohmann::json body{{"files", std::move(files)}};
  bool unanswered = false;  // an attempt got no answer: it may have been done all the same

  for (;;) {
    Result<http::Request> request = job_request(
        ctx.upstream, ctx.account.get(), batch.front().session, "POST", "/api/finalize-plans");
    if (!request && request.error() == kSignedOut) {
      co_return same_for_all(batch, error_result(kCancelledSignedOut, 409), unanswered);
    }
    if (!request) co_return same_for_all(batch, error_result(request.error(), 500), unanswered);
    http::set_json_body(*request, body);
    request->low_speed = ctx.ingest->options().api_low_speed;
    Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
    const std::uint64_t elapsed = clock.monotonic_ms() - start;
    const bool late = elapsed >= kRetryForMs;
    if (!reply) {
      unanswered = true;
      if (elapsed >= kUnansweredForMs) {
        co_return same_for_all(batch, error_result("server unreachable: " + reply.error(), 503),
                               true);
      }
      log::info(log::Target::ingest, "finalize: {}, retrying", reply.error());
    } else if (reply->status >= 500 && reply->status <= 599 && !late) {
      log::info(log::Target::ingest, "finalize: server {}, retrying", reply->status);
    } else {
      const nlohmann::json answer = json_or_null(reply->body);
      log::info(log::Target::ingest, "finalize {} file(s) -> {} in {} ms", batch.size(),
                reply->status, clock.monotonic_ms() - start);
      if (reply->status < 200 || reply->status > 299) {
        std::string text = "couldn't secure the files";
        if (auto e = string_member(answer, "error")) text = *e;
        co_return same_for_all(batch, error_result(text, reply->status), unanswered);
      }
      const nlohmann::json* results = nullptr;
      if (answer.is_object()) {
        const auto it = answer.find("results");
        if (it != answer.end() && it->is_array()) results = &*it;
      }
      // An answer that cannot be matched to the files may still have secured them.
      if (!results || results->size() != batch.size()) {
        co_return same_for_all(
            batch, error_result("the server answered for the wrong number of files", 502), true);
      }
      std::vector<FinalizeOutcome> out;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const nlohmann::json& result = (*results)[i];
        const std::optional<std::string> said = string_member(result, "file_id");
        if (said && *said != batch[i].body.value("file_id", std::string())) {
          out.push_back({error_result("the server answered for another file", 502), true});
        } else {
          out.push_back({result, unanswered});
        }
      }
      co_return out;
    }
    const auto delay = kFinalizeBackoff.delay(retries++);
    co_await ctx.timer->wait_for(delay);
  }
}

asio::awaitable<void> finalize_task(IngestContext ctx, Batch batch, Permits permit) {
  std::vector<FinalizeOutcome> outcomes;
  try {
    outcomes = co_await send_batch(ctx, batch);
  } catch (const std::exception& e) {
    outcomes = same_for_all(batch, error_result(e.what(), 500), true);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    FinalizeOutcome outcome = i < outcomes.size()
                                  ? std::move(outcomes[i])
                                  : FinalizeOutcome{error_result("no result", 502), false};
    batch[i].reply.send(std::move(outcome));  // a finish route that went away is skipped
  }
  permit.release();
}

bool same_session(const JobSession& a, const JobSession& b) {
  const std::string_view a_cookie = a.cookie ? a.cookie->view() : std::string_view();
  const std::string_view b_cookie = b.cookie ? b.cookie->view() : std::string_view();
  return a.ticket == b.ticket && a_cookie == b_cookie;
}

asio::awaitable<void> finalize_batcher_task(IngestContext ctx,
                                            std::shared_ptr<Channel<FinalizeRequest>> queue) {
  // A request of another session than the batch's closes the batch and starts the next one.
  std::optional<FinalizeRequest> carried;
  for (;;) {
    std::optional<FinalizeRequest> first = std::move(carried);
    carried.reset();
    if (!first) first = co_await queue->receive();
    if (!first) co_return;
    Batch batch;
    batch.push_back(std::move(*first));
    const std::uint64_t deadline = ctx.timer->deadline_in(kBatchWindow);
    while (batch.size() < kBatchSize) {
      std::optional<FinalizeRequest> next = co_await queue->receive_until(*ctx.timer, deadline);
      if (!next) break;
      if (!same_session(next->session, batch.front().session)) {
        carried = std::move(next);
        break;
      }
      batch.push_back(std::move(*next));
    }
    Permits permit = co_await ctx.ingest->finalize_permits().acquire(1);
    asio::co_spawn(ctx.runtime->executor(), finalize_task(ctx, std::move(batch), std::move(permit)),
                   asio::detached);
  }
}

asio::awaitable<void> abandon_task(IngestContext ctx, JobSession session, std::string file_id) {
  try {
    // Under the job's own session while the service may still take it; else the plan is left
    // to the service's expiry.
    Result<http::Request> request = job_request(ctx.upstream, ctx.account.get(), session, "POST",
                                                "/api/upload-plans/abandon", JobCall::clean_up);
    if (!request) co_return;
    http::set_json_body(*request, nlohmann::json{{"file_ids", nlohmann::json::array({file_id})}});
    request->low_speed = ctx.ingest->options().api_low_speed;
    (void)co_await ctx.upstream.api_client->send(std::move(*request));
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<FinalizeOutcome> finalize_file(const IngestContext& ctx, JobSession session,
                                               nlohmann::json body) {
  const IngestContext copy = ctx;
  auto start = [copy](std::shared_ptr<Channel<FinalizeRequest>> queue) {
    asio::co_spawn(copy.runtime->executor(), finalize_batcher_task(copy, std::move(queue)),
                   asio::detached);
  };
  const std::shared_ptr<Channel<FinalizeRequest>> queue = ctx.ingest->finalizer(start);
  auto [sender, receiver] = make_result_slot<FinalizeOutcome>();
  FinalizeRequest request{std::move(body), std::move(session), std::move(sender)};
  const bool queued = co_await queue->send(std::move(request));
  if (!queued) co_return FinalizeOutcome{error_result("finalize unavailable", 503), false};
  std::optional<FinalizeOutcome> outcome = co_await receiver.receive();
  if (!outcome) co_return FinalizeOutcome{error_result("finalize stopped", 503), true};
  co_return std::move(*outcome);
}

void spawn_abandon(const IngestContext& ctx, JobSession session, std::string file_id) {
  if (!ctx.runtime || !ctx.upstream.api_client) return;
  asio::co_spawn(ctx.runtime->executor(), abandon_task(ctx, std::move(session), std::move(file_id)),
                 asio::detached);
}

}  // namespace orvanta
