/*
 * Runs an HTTPS listener on loopback as coroutines. accept_loop spawns serve on its own strand for
 * each accepted socket, and serve handshakes and then loops over HTTP/1.1 requests on that
 * connection. For each request it reads the head and asks the handler for the fault, body policy,
 * session and any early refusal. It then reads the body through read_request_body, gets the reply
 * and writes it, carrying out delays, holds, cuts and stalls itself. Every coroutine holds Impl by
 * shared_ptr, so its state stays reachable after TlsServer is gone.
 */
#include "fake_service/tls_server.h"

#include "fake_service/reply_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "fake_service/latch.h"
#include "fake_service/request_body.h"

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request head larger than 64 KiB fails to parse, and the connection ends.
constexpr std::size_t kHeaderLimit = 64 * 1024;

using Stream = TlsStream;

// Splits the target at the first '?': "/a?x=1&y" gives path "/a" and query "x=1&y"; with no '?'
// the query stays empty.
FakeRequest head_of(const http::request<http::buffer_body>& message) {
  FakeRequest r;
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : message) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return r;
}

// For 1xx, 204 and 304, serve sends neither a body nor a Content-Length.
bool status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Timer errors, such as cancellation when the io_context stops, come back in the tuple and are
// ignored, not thrown.
asio::awaitable<void> wait(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(kTuple);
}

// Holds the connection open without ever answering; it ends when the io_context stops.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

// Closes after an early answer. What the client is still sending is read and thrown away for a
// moment first: closing with unread bytes would reset the connection, and the client could lose
// the answer.
asio::awaitable<void> drain_and_drop(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  // The sending side is shut first, so the client sees the end of the answer while its upload is
  // still read. The two-second expiry makes the read fail, which ends the drain.
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(std::chrono::seconds(2));
  std::vector<char> scratch(64 * 1024);
  for (;;) {
    auto [error, n] = co_await lowest.async_read_some(asio::buffer(scratch), kTuple);
    if (error) break;
  }
  drop_connection(stream);
}

// Answers before the request body was read (or all of it), then closes: the rest is never read.
asio::awaitable<void> write_and_close(Stream& stream, FakeReply reply, bool head_only) {
  // Content-Length comes from the reply body even for HEAD, whose body stays empty.
  // keep_alive(false) adds Connection: close.
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.content_length(reply.body.size());
  if (!head_only) res.body() = std::move(reply.body);
  res.keep_alive(false);
  co_await http::async_write(stream, res, kTuple);
  co_await drain_and_drop(stream);
}

}  // namespace

// The references are not owned, so the io_context, TLS context, handler and log must outlive every
// connection coroutine.
struct TlsServer::Impl {
  Impl(asio::io_context& io, asio::ssl::context& tls, Endpoint endpoint, HttpHandler& handler,
       RequestLog& log)
      : io(io), tls(tls), endpoint(endpoint), handler(handler), log(log), acceptor(io) {}

  asio::io_context& io;
  asio::ssl::context& tls;
  Endpoint endpoint;
  HttpHandler& handler;
  RequestLog& log;
  tcp::acceptor acceptor;

  // An exception from the handler becomes a 500 text reply instead of escaping into the detached
  // coroutine.
  FakeReply answer(FakeRequest request, const std::optional<Fault>& fault) {
    try {
      return handler.answer(std::move(request), fault);
    } catch (const std::exception& e) {
      return FakeReply{
          500, {{"content-type", "text/plain"}}, std::string("fake failed: ") + e.what()};
    }
  }
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TlsServer::Impl> impl, tcp::socket socket) {
  Stream stream(std::move(socket), impl->tls);
  // The 30-second limit covers only the handshake. Afterwards the timer is cleared, so idle or
  // slow requests are timed only by faults and body_idle_limit.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [hs_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hs_error) co_return;
  beast::get_lowest_layer(stream).expires_never();

  // The buffer lives across requests: bytes of a pipelined next request stay in it for the next
  // parser.
  beast::flat_buffer buffer;
  for (;;) {
    BodyParser parser;
    parser.body_limit(boost::none);  // whole objects of any size
    parser.header_limit(kHeaderLimit);
    auto [head_error, head_bytes] =
        co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (head_error) co_return;
    FakeRequest request = head_of(parser.get());

    std::optional<Fault> fault;
    bool keep = true;
    std::string session;
    // If one of these throws, the request goes on without a fault; keep and session keep what was
    // already set.
    try {
      fault = impl->handler.fault_for(request);
      keep = impl->handler.keep_body(request);
      session = impl->handler.session_of(request);
    } catch (const std::exception&) {
      fault.reset();
    }
    if (fault && fault->stall) {
      impl->log.add(impl->endpoint, request, /*stalled=*/true, session);
      co_await wait_forever();
      co_return;
    }
    std::optional<FakeReply> refusal;
    std::optional<std::chrono::milliseconds> idle_limit;
    try {
      refusal = impl->handler.refuse_head(request);
      idle_limit = impl->handler.body_idle_limit();
    } catch (const std::exception& e) {
      refusal =
          FakeReply{500, {{"content-type", "text/plain"}}, std::string("fake failed: ") + e.what()};
    }
    // A refusal is logged without a session, answered before any body byte is read, and the
    // connection is then drained and closed.
    if (refusal) {
      impl->log.add(impl->endpoint, request);
      co_await write_and_close(stream, std::move(*refusal), request.method == "HEAD");
      co_return;
    }

    // Sent only after the refusal check, so a refused client gets the final status and not 100
    // Continue.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on(http::status::continue_, 11);
      auto [continue_error, n] = co_await http::async_write(stream, go_on, kTuple);
      if (continue_error) co_return;
    }
    const BodyRead body =
        co_await read_request_body(stream, buffer, parser, request, fault, keep, idle_limit);
    // broken ends with no log entry, cut logs and drops the connection, stall logs as stalled and
    // holds it, and answer logs and replies early with the fault that read_request_body picked.
    switch (body.end) {
      case BodyEnd::complete:
        break;
      case BodyEnd::broken:
        co_return;
      case BodyEnd::cut:
        impl->log.add(impl->endpoint, request, false, session);
        drop_connection(stream);
        co_return;
      case BodyEnd::stall:
        impl->log.add(impl->endpoint, request, /*stalled=*/true, session);
        co_await wait_forever();
        co_return;
      case BodyEnd::answer: {
        // Answered before the body ended: the rest is never read, so the connection closes.
        impl->log.add(impl->endpoint, request, false, session);
        FakeReply reply = impl->answer(std::move(request), body.answer_fault);
        co_await write_and_close(stream, std::move(reply), /*head_only=*/false);
        co_return;
      }
    }
    const bool keep_alive = parser.get().keep_alive();
    // The returned sequence number lets answered() attach the handler's start and end times to
    // this log entry.
    const std::uint64_t seq = impl->log.add(impl->endpoint, request, false, session);

    const bool head_only = request.method == "HEAD";
    const double answer_start = impl->log.now_ms();
    FakeReply reply = impl->answer(std::move(request), fault);
    impl->log.answered(seq, answer_start, impl->log.now_ms());
    // Delay and hold start after the handler has answered and before any reply byte is written, so
    // the client sees a slow server.
    if (fault && fault->delay.count() > 0) co_await wait(fault->delay);
    if (fault && fault->hold) co_await fault->hold->wait();

    // After write_raw_reply the connection ends, even when keep-alive was asked for.
    if (needs_raw_reply(reply, fault)) {
      co_await write_raw_reply(stream, reply, fault, head_only);
      co_return;
    }

    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    const std::size_t full_size = reply.body.size();
    if (status_has_body(reply.status)) {
      res.content_length(full_size);  // a HEAD reply announces the size it would send
      if (!head_only) res.body() = std::move(reply.body);
    }
    res.keep_alive(keep_alive);

    // With cut_after 10, a 100-byte body sends 10 bytes; a 4-byte body sends all 4, and only the
    // close is abrupt.
    if (fault && fault->cut_after && !head_only) {
      // The head and the first bytes go out as usual, then the connection drops without a
      // TLS close, the way a broken network looks to the client.
      http::response_serializer<http::string_body> serializer(res);
      auto [write_error, n] = co_await http::async_write_header(stream, serializer, kTuple);
      if (!write_error) {
        const std::size_t cut = std::min(*fault->cut_after, res.body().size());
        co_await asio::async_write(stream, asio::buffer(res.body().data(), cut), kTuple);
      }
      drop_connection(stream);
      co_return;
    }

    auto [write_error, written] = co_await http::async_write(stream, res, kTuple);
    if (write_error) co_return;
    // Without keep-alive the loop ends, and a TLS shutdown limited to two seconds follows.
    if (!keep_alive) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

// Each accepted socket gets its own strand, so the steps of one connection never run at the same
// time, while different connections may.
asio::awaitable<void> accept_loop(std::shared_ptr<TlsServer::Impl> impl) {
  for (;;) {
    auto [error, socket] =
        co_await impl->acceptor.async_accept(asio::make_strand(impl->io), kTuple);
    // Closing the acceptor, as the destructor does, ends the loop; other accept errors are
    // skipped.
    if (error == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (error) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

TlsServer::TlsServer(asio::io_context& io, asio::ssl::context& tls, Endpoint endpoint,
                     HttpHandler& handler, RequestLog& log)
    : impl_(std::make_shared<Impl>(io, tls, endpoint, handler, log)) {}

// Only stops accepting; connections already being served go on, since they hold Impl.
TlsServer::~TlsServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

// With port 0 the OS picks the port, and the bound port is read back into port_.
Result<std::unique_ptr<TlsServer>> TlsServer::start(asio::io_context& io, asio::ssl::context& tls,
                                                    std::uint16_t port, Endpoint endpoint,
                                                    HttpHandler& handler, RequestLog& log) {
  std::unique_ptr<TlsServer> server(new TlsServer(io, tls, endpoint, handler, log));
  auto& acceptor = server->impl_->acceptor;
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("can't listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  server->port_ = acceptor.local_endpoint(ec).port();
  if (ec) return fail("can't read the listening port: " + ec.message());
  asio::co_spawn(io, accept_loop(server->impl_), asio::detached);
  return server;
}

Result<std::unique_ptr<asio::ssl::context>> make_server_tls(const std::string& cert_pem,
                                                            const std::string& key_pem) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return fail("TLS options: " + ec.message());
  tls->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec) return fail("TLS certificate: " + ec.message());
  tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return fail("TLS key: " + ec.message());
  return tls;
}

}  // namespace orvanta::testing
