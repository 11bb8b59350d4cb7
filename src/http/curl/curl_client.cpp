#include "http/curl/curl_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <mutex>

#include "http/body_span.h"
#include "http/curl/curl_engine.h"
#include "http/curl/transfer.h"

namespace orvanta::http {
namespace {

using curl::Engine;
using curl::Transfer;

constexpr auto kWait = asio::as_tuple(asio::use_awaitable);

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(std::string("HTTP client: ") + curl_easy_strerror(code));
  return {};
}

// Feeds a streamed request body to the transfer, at most kQueuedChunks ahead of curl, until the
// source ends or the transfer does.
asio::awaitable<void> feed_body(Transfer& t, Engine& engine, const Body& body,
                                std::optional<std::string>& failure) {
  using namespace asio::experimental::awaitable_operators;
  const auto* streamed = std::get_if<StreamedBody>(&body);
  if (!streamed) co_return;
  std::uint64_t sent = 0;
  for (;;) {
    while (!t.room_or_wait()) {
      auto [ec] = co_await t.body_wake().async_receive(kWait);
      if (ec) co_return;  // cancelled
    }
    if (t.finished()) co_return;
    // While the source is asked, only the end of the transfer wakes body_wake; that end
    // cancels the question.
    auto next = co_await (next_body_span(*streamed->source) || t.body_wake().async_receive(kWait));
    if (next.index() == 1) co_return;
    auto& chunk = std::get<0>(next);
    if (!chunk) {
      failure = chunk.error();
    } else if (!*chunk) {
      if (sent == streamed->length) {
        t.end_body(engine);
        co_return;
      }
      failure = fmt::format("the request body ended after {} of {} bytes", sent, streamed->length);
    } else if ((*chunk)->bytes.size() > streamed->length - sent) {
      failure = "the request body is longer than its declared length";
    } else {
      sent += (*chunk)->bytes.size();
      if (!(*chunk)->bytes.empty()) t.push_chunk(engine, std::move(**chunk));
      continue;
    }
    t.abort(engine, *failure);
    co_return;
  }
}

// Takes the reply as it arrives: the head to the sink, the body to the sink or into body.
asio::awaitable<void> read_reply(Transfer& t, Engine& engine, BodySink* sink, std::string& body,
                                 std::optional<std::string>& failure) {
  bool to_sink = false;
  std::string spare;
  for (;;) {
    auto [ec] = co_await t.reply_wake().async_receive(kWait);
    if (ec) co_return;  // cancelled
    Transfer::ReplyTake take = t.take_reply(engine, spare);
    if (take.head && sink) {
      Result<bool> accepted = co_await sink->start(*take.head);
      if (!accepted) {
        failure = accepted.error();
        t.abort(engine, *failure);
        co_return;
      }
      to_sink = *accepted;
      // The body waits until it is known where it goes.
      t.set_room(engine, to_sink ? sink->room(1) : std::span<unsigned char>());
    }
    if (take.filled > 0) {
      Status filled = co_await sink->filled(take.filled);
      if (!filled) {
        failure = filled.error();
        t.abort(engine, *failure);
        co_return;
      }
    }
    if (take.wants_room > 0) t.set_room(engine, sink->room(take.wants_room));
    if (!take.bytes.empty()) {
      if (to_sink) {
        Status written = co_await sink->write(take.bytes);
        if (!written) {
          failure = written.error();
          t.abort(engine, *failure);
          co_return;
        }
      } else if (body.empty()) {
        body.swap(take.bytes);
      } else {
        body += take.bytes;
      }
    }
    spare = std::move(take.bytes);
    if (take.finished) co_return;
  }
}

// A caller already on a strand runs its transfer on that strand. Asio 1.81's co_spawn hands a
// cancellation on to another executor through a pointer into the awaiting frame, which is gone
// when the transfer ended in the meantime; on the caller's own strand it is handed on inline.
asio::any_io_executor transfer_strand(const asio::any_io_executor& caller) {
  if (caller.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      caller.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return caller;
  }
  return asio::make_strand(caller);
}

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(std::shared_ptr<const curl::ClientConfig> config, std::unique_ptr<Engine> engine)
      : config_(std::move(config)), engine_(std::move(engine)) {}

  asio::awaitable<Result<Response>> send(Request request) override {
    // The transfer's coroutines (body, reply, and the source and sink they call) run on one
    // strand of the caller's executor: Asio's parallel groups and cancellation slots are not
    // safe to use from several threads at once, and the caller's io_context may have several.
    const auto strand = transfer_strand(co_await asio::this_coro::executor);
    try {
      co_return co_await asio::co_spawn(strand, run(std::move(request)), asio::use_awaitable);
    } catch (const std::exception&) {
      co_return fail("request cancelled");  // cancelled before it started
    }
  }

 private:
  asio::awaitable<Result<Response>> run(Request request) {
    using namespace asio::experimental::awaitable_operators;
    const auto keep = shared_from_this();  // the engine outlives this transfer
    const auto executor = co_await asio::this_coro::executor;
    Result<std::shared_ptr<Transfer>> made = Transfer::create(config_, request);
    if (!made) co_return fail(made.error());
    const std::shared_ptr<Transfer> t = *made;
    curl::Wakes wakes(executor);
    const curl::Attachment attached(*t, *engine_, wakes);
    engine_->post([engine = engine_.get(), t] { engine->add(t); });

    Response response;
    std::optional<std::string> body_failure;
    std::optional<std::string> reply_failure;
    std::optional<std::string> thrown;
    try {
      co_await (feed_body(*t, *engine_, request.body, body_failure) &&
                read_reply(*t, *engine_, request.sink.get(), response.body, reply_failure));
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      t->abort(*engine_, "request cancelled");
      co_return fail("request cancelled");
    }
    for (const auto* failure : {&body_failure, &reply_failure, &thrown}) {
      if (*failure) {
        t->abort(*engine_, **failure);
        co_return fail(**failure);
      }
    }
    Result<ReplyHead> head = t->outcome();
    if (!head) co_return fail(head.error());
    response.status = head->status;
    response.version = std::move(head->version);
    response.headers = std::move(head->headers);
    co_return response;
  }

  std::shared_ptr<const curl::ClientConfig> config_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_curl_client(const ClientOptions& options) {
  if (Status s = global_init(); !s) return fail(s.error());
  auto config = std::make_shared<curl::ClientConfig>();
  config->options = options;
  for (const auto& entry : options.transport.connect_to) {
    if (!config->connect_to.append(entry.c_str())) return fail("HTTP client: out of memory");
  }
  Result<std::unique_ptr<Engine>> engine = Engine::start();
  if (!engine) return fail(engine.error());
  return std::shared_ptr<HttpClient>(
      std::make_shared<CurlClient>(std::move(config), std::move(*engine)));
}

}  // namespace orvanta::http
