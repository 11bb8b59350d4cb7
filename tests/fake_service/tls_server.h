// One HTTPS listener on 127.0.0.1: reads HTTP/1.1 requests off TLS connections and writes the
// replies a handler gives, carrying out the handler's scripted faults (delay, cut, stall).
// Connections run as coroutines on the io_context the owner runs; the handler is called on
// those threads, so it guards its own state.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "fake_service/http_message.h"
#include "fake_service/request_log.h"
#include "base/result.h"

namespace orvanta::testing {

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Once the request head is read (body still empty): the fault scripted for it, if any.
  virtual std::optional<Fault> fault_for(const FakeRequest& head) = 0;
  // Whether the listener keeps the request's body for answer(); false: it only counts and
  // hashes it as it arrives (large uploads in benchmarks).
  virtual bool keep_body(const FakeRequest& /*head*/) { return true; }
  // The account the request's session belongs to, for the request log; empty for none.
  virtual std::string session_of(const FakeRequest& /*head*/) { return {}; }
  // Once the head is read: a reply that refuses the request before any body byte is read (a
  // storage PUT that states no length, or a chunked one); the connection then closes.
  virtual std::optional<FakeReply> refuse_head(const FakeRequest& /*head*/) { return std::nullopt; }
  // How long a request body may go without a byte before the request is answered 400
  // RequestTimeout (a fault's body_idle_timeout comes first); nothing: no limit.
  virtual std::optional<std::chrono::milliseconds> body_idle_limit() { return std::nullopt; }
  // The reply to the whole request, which the handler owns (it may keep the body). The
  // handler carries out the fault's status and ignore_range itself; the listener the rest.
  // Also asked for the early answer of a request body fault (refuse_after, body_idle_timeout),
  // with the body read so far and a fault whose status says what to answer.
  virtual FakeReply answer(FakeRequest request, const std::optional<Fault>& fault) = 0;
};

class TlsServer {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and starts accepting on io.
  static Result<std::unique_ptr<TlsServer>> start(boost::asio::io_context& io,
                                                  boost::asio::ssl::context& tls,
                                                  std::uint16_t port, Endpoint endpoint,
                                                  HttpHandler& handler, RequestLog& log);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  std::uint16_t port() const { return port_; }

  struct Impl;  // shared with the connection coroutines, which may outlive this object

 private:
  TlsServer(boost::asio::io_context& io, boost::asio::ssl::context& tls, Endpoint endpoint,
            HttpHandler& handler, RequestLog& log);
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A server-side TLS context (TLS 1.2 and later) holding the certificate and key in PEM.
Result<std::unique_ptr<boost::asio::ssl::context>> make_server_tls(const std::string& cert_pem,
                                                                   const std::string& key_pem);

}  // namespace orvanta::testing
