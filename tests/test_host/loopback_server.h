// A plain HTTP/1.1 server on 127.0.0.1 that hands every request to the host's request handler:
// the test host's stand-in for the web view's scheme adapter, so that a browser can load the
// real pages. Test use only; never built into the product. Connections run as tasks on the
// given io_context; the handler may run on any of its threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

#include "base/replies.h"

namespace orvanta::testing {

using RequestHandler = std::function<boost::asio::awaitable<Reply>(Request)>;

class LoopbackServer {
 public:
  // Binds 127.0.0.1:port (0: any free port); requests wait until start().
  LoopbackServer(boost::asio::io_context& io, std::uint16_t port, RequestHandler handler);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Serves until the io_context stops.
  void start();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  RequestHandler handler_;
};

}  // namespace orvanta::testing
