// The fake's TLS connection, and what its coroutines share on it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace orvanta::testing {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// co_await with this token gives (error, result...) instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Shuts the socket down and closes it without a TLS close: the client sees the connection cut.
inline void drop_connection(TlsStream& stream) {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace orvanta::testing
