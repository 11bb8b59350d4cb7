// The fake service's view of one HTTP exchange: the request as read off the wire, the reply a
// handler gives back, and the faults a test can script in place of a normal answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

class Latch;

// Header names and values in wire order; names compare case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison, as header names compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);
// The text with ASCII letters in lower case.
std::string lower_case(std::string_view text);

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);

struct FakeRequest {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // path and query as sent
  std::string path;    // target before '?', not decoded
  std::string query;   // raw text after '?', empty when none
  HeaderList headers;
  std::string body;  // empty when the body was only counted and hashed (see body_kept)
  std::uint64_t body_size = 0;
  bool body_kept = true;
  // When the body was not kept: its SHA-256 (lower-case hex) and its quoted MD5 (S3's ETag).
  std::string body_sha256;
  std::string body_etag;

  std::optional<std::string_view> header(std::string_view name) const {
    return header_value(headers, name);
  }
};

// How a reply body is delimited on the wire.
enum class Framing {
  length,   // content-length
  chunked,  // transfer-encoding: chunked
  close,    // neither: the body ends when the server closes the connection (cleanly)
};

struct FakeReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  Framing framing = Framing::length;
};

// A scripted misbehaviour for requests that match a path (service API) or an object key
// (storage). The fields combine: a delay applies before any of the others.
struct Fault {
  std::optional<int> status;             // answer this status with an error body instead
  std::string s3_code;                   // storage: the <Code> of that error (default from status)
  std::chrono::milliseconds delay{0};    // wait this long before answering
  std::shared_ptr<Latch> hold;           // answer only once the test opens this latch
  std::optional<std::size_t> cut_after;  // send the head and this many body bytes, then drop
  bool ignore_range = false;             // storage: answer 200 with the whole object
  bool stall = false;                    // read the request head, then never answer
  std::optional<Framing> framing;        // send the body delimited this way instead
  std::optional<std::size_t> stall_after;  // send the head and this many body bytes, then hang
  bool endless = false;                    // after the body, send bytes without end
  // Storage: a 206 whose content-range starts this many bytes later than asked, or announces
  // a total this much larger than the object.
  std::uint64_t range_start_shift = 0;
  std::uint64_t range_total_extra = 0;
  // storage: added to the reply as they are (bytes a real server might send)
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Request body faults, counted in body bytes read. The body is read as it arrives, so a
  // client sees them while it is still sending.
  std::optional<std::size_t> refuse_after;         // answer `status` (403 AccessDenied when
                                                   // unset) without reading on, then close
  std::optional<std::size_t> cut_request_after;    // drop the connection without a reply
  std::optional<std::size_t> stall_request_after;  // stop reading and never answer
  std::optional<std::size_t> read_rate;            // read at most this many bytes a second
  std::optional<std::chrono::milliseconds> body_idle_timeout;  // 400 RequestTimeout when no
                                                               // body byte came for this long
  bool after_handler = false;  // API: run the route, then answer `status` instead
  int times = -1;              // how many matching requests it hits; -1 for all of them
};

}  // namespace orvanta::testing
