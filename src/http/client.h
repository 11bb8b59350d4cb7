// The HTTP client as the engine sees it: a request, its reply, and a client that sends one and
// lets the caller await the reply from the Asio run time. The transport behind it (libcurl, in
// src/http/curl/) is made by the executable and the tests; core modules see only this header.
//
// Bodies are buffered or streamed both ways: a request body can come from a BodySource chunk by
// chunk (a storage PUT fed from the page's chunks), and a reply body can go to a BodySink chunk
// by chunk (a download written to disk) or straight into the sink's own memory (a fragment's
// buffer). Either side is held back while the other is slower.
//
// Cancelling the awaiting coroutine (its cancellation slot, terminal or partial) stops the
// transfer at once: send() returns the error "request cancelled" and the connection is closed.
// Redirects are never followed: a 3xx reply is returned as it is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/headers.h"
#include "base/result.h"
#include "base/wiped.h"

namespace orvanta::http {

class CookieJar;

namespace asio = boost::asio;

// A request body produced chunk by chunk. next() is awaited on a strand of the caller's
// executor, one call at a time; the transfer asks for the next chunk while it sends the one
// before. next() must end when it is cancelled.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes of the body, in order; nothing once the body is complete. An error ends the
  // transfer with that error. When the transfer ends first, the pending call is cancelled.
  virtual asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

// A request body of known length that comes from a source.
struct StreamedBody {
  std::shared_ptr<BodySource> source;
  // Sent as content-length; a source that yields more or fewer bytes fails the request.
  std::uint64_t length = 0;
};

// What a request sends after its headers: nothing (no content-length either), whole bytes, or
// a stream. Whole bytes may be a sign-in form: they live in a wiped buffer and are moved, not
// copied, on their way to curl.
using Body = std::variant<std::monostate, WipedString, StreamedBody>;

// The status line and headers of a reply.
struct ReplyHead {
  int status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2.0", ...
  // In the order received; each Set-Cookie kept as its own entry, except on a client with a
  // cookie store: there the Set-Cookie values go only to the store, in wiped memory.
  Headers headers;
};

// Takes a reply body chunk by chunk. Called on a strand of the caller's executor, one call at a
// time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the head has arrived, before any body byte. true: the body goes to write();
  // false: it is kept in Response::body as usual (an error reply's text, say). An error ends
  // the transfer with that error.
  virtual asio::awaitable<Result<bool>> start(const ReplyHead& head) = 0;
  // The next bytes of the body, in order. An error ends the transfer with that error.
  virtual asio::awaitable<Status> write(std::string_view bytes) = 0;

  // A sink may take the body straight into memory of its own, so each byte is copied once, from
  // the socket. After start() accepted the body, room(at_least) names where the next bytes go:
  // a span of at least at_least bytes (at least 1 at first), which the transport fills from its
  // start, on its own thread, reporting each batch through filled(). When the span is full the
  // transport asks again. An empty span (the default): write() takes the rest of the body. The
  // span must stay valid until the next room() call or the end of send(); the sink reads it
  // only after filled() has reported the bytes.
  virtual std::span<unsigned char> room(std::size_t at_least) {
    (void)at_least;
    return {};
  }
  // The next bytes bytes of the body now follow those reported before in the span last given.
  // An error ends the transfer with that error.
  virtual asio::awaitable<Status> filled(std::size_t bytes) {
    (void)bytes;
    co_return Status{};
  }
};

// A stalled connection ends the request: fewer than bytes_per_second bytes moved (either way)
// for a whole window. The clients have no whole-request time-out, so this is what keeps a dead
// socket from holding a transfer, the keep-awake and the idle lock for ever. The request then
// fails with kStalledError's text.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{60};  // whole seconds, at least 1
};

// Below 1 byte/s for 60 s: storage transfers (uploads, fragment fetches).
inline constexpr LowSpeedLimit kStorageLowSpeed{1, std::chrono::seconds(60)};
// Below 1 byte/s for 300 s: the engine's own API calls, which the service may take a while to
// start answering (plans, renewals, finalize, the assembled copy). The pages' proxied requests
// have no limit.
inline constexpr LowSpeedLimit kApiLowSpeed{1, std::chrono::seconds(300)};

// The start of the error of a request ended by its low-speed limit.
inline constexpr std::string_view kStalledError = "the connection stalled";

struct Request {
  std::string method = "GET";  // an HTTP token; "HEAD" reads no body
  std::string url;             // absolute http(s) URL, sent exactly as it parses
  Headers headers;             // sent in order; content-length is the transport's own
  Body body;
  std::shared_ptr<BodySink> sink;          // none: the whole body is kept in Response::body
  std::optional<LowSpeedLimit> low_speed;  // none: a quiet connection may wait for ever
  // A session of the caller's own (a job's, held since it started), sent as the Cookie header
  // instead of what the client's cookie store holds; empty: no Cookie header at all. The
  // reply's Set-Cookie values then reach the store only while it still sends this same header,
  // so a reply to one person's job never changes the next person's session. None: the store's.
  std::optional<WipedString> cookie;
};

struct Response {
  int status = 0;
  std::string version;
  Headers headers;
  std::string body;  // empty when the body went to the request's sink
};

// Transport settings that only tests set; the product never reads them from the environment.
struct TransportOptions {
  std::string ca_file;                  // PEM file of certificate authorities trusted instead
                                        // of the system's; empty: the system's
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (curl's form)
};

// How one client connects. Unset values keep the transport's defaults.
struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  std::optional<std::chrono::seconds> tcp_keepalive;         // idle time and probe interval
  std::optional<std::chrono::milliseconds> upkeep_interval;  // HTTP/2 connection upkeep
  std::optional<std::chrono::seconds> max_idle_age;  // idle connections older are not reused
  std::shared_ptr<CookieJar> cookies;  // none: no Cookie header sent, Set-Cookie ignored
  TransportOptions transport;
};

// Sends requests. Thread-safe: any number of coroutines on any executors may send at once over
// the client's shared connection pool. Copies of the shared_ptr share the pool.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and completes with the reply once its body has been read (into the
  // Response or through the sink). An error is the transport's text, written for a person.
  // Pass a named request (std::move(request)) or a function's result, never a braced
  // temporary written inside the co_await: g++ 12 destroys such a temporary argument of a
  // coroutine twice.
  virtual asio::awaitable<Result<Response>> send(Request request) = 0;
};

// True for a method name that is an HTTP token ("GET", "PROPFIND", ...).
bool is_valid_method(std::string_view method);
// True for a header name that is an HTTP token and a value without CR, LF or NUL.
bool is_valid_header(std::string_view name, std::string_view value);

}  // namespace orvanta::http
