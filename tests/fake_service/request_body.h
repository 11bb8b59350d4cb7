// Reads a request body off the connection as it arrives, in pieces, so that a fault can strike
// while the client is still sending: an early refusal, a cut, a stall, a slow reader, an idle
// time-out. The body is kept, or only counted and hashed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>

#include "fake_service/http_message.h"
#include "fake_service/tls_stream.h"

namespace orvanta::testing {

using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

enum class BodyEnd {
  complete,  // the whole body was read
  answer,    // answer now with the fault's status (refusal or idle time-out), then close
  cut,       // drop the connection without a reply
  stall,     // hold the connection without reading or answering
  broken,    // the client went away or sent garbage
};

struct BodyRead {
  BodyEnd end = BodyEnd::complete;
  std::optional<Fault> answer_fault;  // for BodyEnd::answer: status and S3 code to answer
};

// Reads the body of the request whose head parser has read, into request (body or, when keep is
// false, body_sha256 and body_etag; body_size either way), carrying out the fault's body faults.
// A body that goes idle_limit (or the fault's body_idle_timeout) without a byte ends in an
// answer of 400 RequestTimeout.
boost::asio::awaitable<BodyRead> read_request_body(
    TlsStream& stream, boost::beast::flat_buffer& buffer, BodyParser& parser, FakeRequest& request,
    const std::optional<Fault>& fault, bool keep,
    std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);

}  // namespace orvanta::testing
