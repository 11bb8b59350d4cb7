#include "test_host/loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <exception>
#include <string>
#include <utility>

#include "base/wiped.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Room for the pages' 8 MiB upload chunks and then some.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Request to_request(const http::request<http::string_body>& in, WipedString body) {
  Request out;
  out.method = std::string(in.method_string());
  const std::string_view target = in.target();
  const std::size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(body);
  return out;
}

// Reads the body of the request whose header the parser holds. A body of known length is read
// straight into its wiped buffer, as much at once as the socket has: the pages' upload chunks
// then take one copy, not three, and few reads. Anything else (chunked) goes through the
// parser. False when the connection failed or the body is too large.
asio::awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& parser,
                                WipedString& body) {
  if (parser.is_done()) co_return true;
  const boost::optional<std::uint64_t> length = parser.content_length();
  if (!length || parser.chunked()) {
    auto [error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (error) co_return false;
    std::string& got = parser.get().body();
    body = WipedString(std::string_view(got));
    secure_zero(got.data(), got.size());
    co_return true;
  }
  if (*length > kBodyLimit) co_return false;
  body.resize(static_cast<std::size_t>(*length));
  std::size_t filled = asio::buffer_copy(asio::buffer(body.data(), body.size()), buffer.data());
  buffer.consume(filled);
  while (filled < body.size()) {
    auto [error, read] = co_await stream.async_read_some(
        asio::buffer(body.data() + filled, body.size() - filled), kNoThrow);
    if (error) co_return false;
    filled += read;
  }
  co_return true;
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, std::uint16_t port, RequestHandler handler)
    : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)),
      handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
}

void LoopbackServer::start() {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  while (true) {
    auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (read_error) break;
    WipedString body;
    if (!co_await read_body(stream, buffer, parser, body)) break;
    const http::request<http::string_body>& in = parser.get();

    Reply reply;
    try {
      // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
      asio::awaitable<Reply> answer = handler_(to_request(in, std::move(body)));
      reply = co_await std::move(answer);
    } catch (const std::exception&) {
      reply = text_response(500, "test host: the handler failed");
    }
    http::response<http::string_body> out(static_cast<http::status>(reply.status), in.version());
    for (const auto& [name, value] : reply.headers) out.insert(name, value);
    out.body() = std::move(reply.body);
    out.keep_alive(in.keep_alive());
    // A HEAD reply may announce the length a GET would send (the storage proxy's does).
    const bool announced = in.method() == http::verb::head &&
                           out.find(http::field::content_length) != out.end() && out.body().empty();
    if (!announced) out.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, out, kNoThrow);
    if (write_error || !out.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace orvanta::testing
