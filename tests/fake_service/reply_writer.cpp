#include "fake_service/reply_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kWritePiece = 64 * 1024;

std::string head_text(const FakeReply& reply, Framing framing, std::size_t length) {
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " +
      std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) +
      "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  switch (framing) {
    case Framing::length:
      head += "Content-Length: " + std::to_string(length) + "\r\n";
      break;
    case Framing::chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::close:
      break;
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

// Sends bytes as the framing wants them on the wire; false once the peer is gone.
asio::awaitable<bool> send_body(TlsStream& stream, Framing framing, std::string_view bytes) {
  if (bytes.empty()) co_return true;
  if (framing == Framing::chunked) {
    char size_line[32];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
    auto [e1, w1] = co_await asio::async_write(stream, asio::buffer(size_line, n), kTuple);
    if (e1) co_return false;
    auto [e2, w2] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    if (e2) co_return false;
    auto [e3, w3] = co_await asio::async_write(stream, asio::buffer("\r\n", 2), kTuple);
    co_return !e3;
  }
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !error;
}

asio::awaitable<void> hang() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

}  // namespace

bool needs_raw_reply(const FakeReply& reply, const std::optional<Fault>& fault) {
  if (reply.framing != Framing::length) return true;
  return fault && (fault->framing || fault->stall_after || fault->endless);
}

asio::awaitable<void> write_raw_reply(TlsStream& stream, const FakeReply& reply,
                                      const std::optional<Fault>& fault, bool head_only) {
  const Framing framing = fault && fault->framing ? *fault->framing : reply.framing;
  const std::string head = head_text(reply, framing, reply.body.size());
  auto [head_error, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (head_error) co_return;

  std::size_t limit = head_only ? 0 : reply.body.size();
  if (fault && fault->cut_after) limit = std::min(limit, *fault->cut_after);
  if (fault && fault->stall_after) limit = std::min(limit, *fault->stall_after);
  std::string_view body(reply.body.data(), limit);
  for (std::size_t pos = 0; pos < body.size(); pos += kWritePiece) {
    if (!co_await send_body(stream, framing, body.substr(pos, kWritePiece))) co_return;
  }
  if (fault && fault->stall_after) {
    co_await hang();
    co_return;
  }
  if (fault && fault->cut_after) {
    // All sent bytes arrive, then the connection breaks without a TLS close.
    drop_connection(stream);
    co_return;
  }
  if (fault && fault->endless && !head_only) {
    const std::string filler(kWritePiece, 'x');
    while (co_await send_body(stream, framing, filler)) {
    }
    co_return;
  }
  if (framing == Framing::chunked) {
    auto [end_error, m] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
    if (end_error) co_return;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

}  // namespace orvanta::testing
