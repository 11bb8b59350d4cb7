/*
 * Carries one HTTP request through libcurl. create and configure turn a Request into an easy
 * handle: the URL is checked by two parsers, then headers and cookies, method and body, and the
 * low-speed limit are set. On the engine thread, curl's callbacks move the reply head, reply bytes
 * and request body through fields guarded by mutex_, while the coroutine side reads and changes
 * the same fields through take_reply, set_room, push_chunk, end_body and abort. Each side signals
 * the other by posting try_send onto the Wakes channels, and coroutine-side changes post resume to
 * the engine so that curl_easy_pause runs there. on_finished records the first error and wakes
 * both channels, and outcome then reports that error or the head.
 */
#include "http/curl/transfer.h"

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/guarded.h"
#include "base/text.h"
#include "http/cookie_jar.h"
#include "http/curl/curl_engine.h"

namespace orvanta::http::curl {
namespace {

// Larger transfer buffers than curl's defaults: fewer callbacks and wake-ups per byte.
constexpr long kReceiveBuffer = 512L * 1024;  // curl's maximum
constexpr long kUploadBuffer = 1L << 20;
// A buffered reply reserves its announced length up to this much at once; a larger (or lying)
// content-length grows the buffer as the bytes come.
constexpr std::uint64_t kReserveLimit = 256ull << 20;

// Success on CURLE_OK; otherwise the message names the option, e.g. "HTTP client option CAINFO: "
// followed by curl's text for the code.
Status option_status(CURLcode code, const char* name) {
  if (code == CURLE_OK) return {};
  return fail(std::string("HTTP client option ") + name + ": " + curl_easy_strerror(code));
}

// Sets options one after the other and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class V>
  Options& set(CURLoption option, V value, const char* name) {
    // Once status_ holds a failure, later set calls are skipped, so the option named in the error
    // is the first one curl refused.
    if (status_) status_ = option_status(curl_easy_setopt(easy_, option, value), name);
    return *this;
  }
  Status status() const { return status_; }

 private:
  CURL* easy_;
  Status status_;
};

// "HTTP/1.1 200 OK" or "HTTP/2 200": the version text and the status.
void read_status_line(std::string_view line, ReplyHead& head) {
  // Only called for lines that start with "HTTP/". "2" and "3" become "HTTP/2.0" and "HTTP/3.0",
  // "1.1" stays "HTTP/1.1"; the status is up to three leading digits, so "200\r\n" gives 200, and
  // a line without a space leaves it 0.
  line.remove_prefix(5);  // "HTTP/"
  const auto space = line.find(' ');
  const std::string_view version = line.substr(0, space);
  if (version == "2" || version == "3") {
    head.version = "HTTP/" + std::string(version) + ".0";
  } else {
    head.version = "HTTP/" + std::string(version);
  }
  head.status = 0;
  if (space == std::string_view::npos) return;
  std::string_view code = line.substr(space + 1);
  for (std::size_t i = 0; i < code.size() && i < 3 && code[i] >= '0' && code[i] <= '9'; ++i) {
    head.status = head.status * 10 + (code[i] - '0');
  }
}

std::string curl_text(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  // Empty when the part is absent or curl cannot produce it; CurlText frees curl's copy once it
  // has been copied into the returned string.
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return {};
  CurlText text(raw);
  return std::string(text.get());
}

// Null on any thread that never called use_on_this_thread; take_reply then wakes the coroutine at
// once instead of deferring.
thread_local DeferredWakes* t_deferred_wakes = nullptr;

}  // namespace

void DeferredWakes::use_on_this_thread(DeferredWakes* wakes) {
  t_deferred_wakes = wakes;
}

void DeferredWakes::flush() {
  // Swapped out first so each transfer is handled once; flush_reply_wake skips a transfer whose
  // deferred flag take_reply has already cleared.
  std::vector<std::shared_ptr<Transfer>> due;
  due.swap(transfers);
  for (const auto& transfer : due) transfer->flush_reply_wake();
}

void Transfer::flush_reply_wake() {
  std::lock_guard lock(mutex_);
  if (!reply_wake_deferred_) return;
  reply_wake_deferred_ = false;
  wake(&Wakes::reply);
}

Transfer::~Transfer() = default;

Result<std::shared_ptr<Transfer>> Transfer::create(std::shared_ptr<const ClientConfig> config,
                                                   Request& request) {
  std::shared_ptr<Transfer> transfer(new Transfer());
  // Kept for the transfer's life: make_easy_handle hands curl pointers into these options and into
  // the connect_to list.
  transfer->config_ = std::move(config);
  if (Status s = transfer->configure(request); !s) return fail(s.error());
  return transfer;
}

Status Transfer::configure(Request& request) {
  // The order matters: the easy handle takes url_handle_ through CURLOPT_CURLU, and
  // set_method_and_body appends "Expect:" before it hands the header list to curl.
  if (!is_valid_method(request.method)) return fail("invalid HTTP method");
  if (Status s = parse_target(request.url); !s) return s;
  if (Status s = make_easy_handle(); !s) return s;
  if (Status s = add_headers(request); !s) return s;
  if (Status s = set_method_and_body(request); !s) return s;
  if (Status s = set_low_speed_limit(request); !s) return s;
  // Without a sink the reply body is collected in incoming_ and handed over only at the end.
  buffer_reply_ = !request.sink;
  return {};
}

Status Transfer::parse_target(const std::string& text) {
  // The URL is read twice, by our parser (which the callers' checks use) and by curl's, which
  // is handed to the transfer as a parsed handle. Both must agree on where it leads.
  std::optional<Url> url = parse_url(text);
  if (!url) return fail("invalid URL");
  if (url->scheme != "https" && url->scheme != "http") return fail("unsupported URL scheme");
  url_ = *url;
  url_handle_.reset(curl_url());
  if (!url_handle_) return fail("out of memory");
  if (const CURLUcode rc =
          curl_url_set(url_handle_.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  const std::string scheme = ascii_lower(curl_text(url_handle_.get(), CURLUPART_SCHEME, 0));
  const std::string host = ascii_lower(curl_text(url_handle_.get(), CURLUPART_HOST, 0));
  const std::string port = curl_text(url_handle_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme != url_.scheme || host != url_.host || port != std::to_string(url_.effective_port())) {
    return fail("invalid URL: its host is ambiguous");
  }
  return {};
}

Status Transfer::make_easy_handle() {
  easy_.reset(curl_easy_init());
  if (!easy_) return fail("out of memory");
  const ClientOptions& o = config_->options;

  Options opt(easy_.get());
  // The PRIVATE and *DATA options give curl this raw pointer, so the Transfer must outlive the
  // easy handle; error_buffer_ receives the message that on_finished reports.
  opt.set(CURLOPT_CURLU, url_handle_.get(), "CURLU")
      .set(CURLOPT_PATH_AS_IS, 1L, "PATH_AS_IS")
      .set(CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR")
      .set(CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION")
      .set(CURLOPT_NOSIGNAL, 1L, "NOSIGNAL")
      .set(CURLOPT_ERRORBUFFER, error_buffer_, "ERRORBUFFER")
      .set(CURLOPT_PRIVATE, static_cast<void*>(this), "PRIVATE")
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()),
           "CONNECTTIMEOUT_MS")
      .set(CURLOPT_BUFFERSIZE, kReceiveBuffer, "BUFFERSIZE")
      .set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer, "UPLOAD_BUFFERSIZE")
      .set(CURLOPT_HEADERFUNCTION, &Transfer::on_header, "HEADERFUNCTION")
      .set(CURLOPT_HEADERDATA, static_cast<void*>(this), "HEADERDATA")
      .set(CURLOPT_WRITEFUNCTION, &Transfer::on_write, "WRITEFUNCTION")
      .set(CURLOPT_WRITEDATA, static_cast<void*>(this), "WRITEDATA");
  if (!o.user_agent.empty()) opt.set(CURLOPT_USERAGENT, o.user_agent.c_str(), "USERAGENT");
  if (o.tcp_keepalive) {
    const long seconds = static_cast<long>(o.tcp_keepalive->count());
    // The same number of seconds serves as both the idle time and the probe interval.
    opt.set(CURLOPT_TCP_KEEPALIVE, 1L, "TCP_KEEPALIVE")
        .set(CURLOPT_TCP_KEEPIDLE, seconds, "TCP_KEEPIDLE")
        .set(CURLOPT_TCP_KEEPINTVL, seconds, "TCP_KEEPINTVL");
  }
  if (o.upkeep_interval) {
    opt.set(CURLOPT_UPKEEP_INTERVAL_MS, static_cast<long>(o.upkeep_interval->count()),
            "UPKEEP_INTERVAL_MS");
  }
  if (o.max_idle_age) {
    opt.set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle_age->count()), "MAXAGE_CONN");
  }
  if (!o.transport.ca_file.empty()) {
    opt.set(CURLOPT_CAINFO, o.transport.ca_file.c_str(), "CAINFO");
  }
  if (!config_->connect_to.empty()) {
    opt.set(CURLOPT_CONNECT_TO, config_->connect_to.get(), "CONNECT_TO");
  }
  return opt.status();
}

Status Transfer::add_headers(const Request& request) {
  // The caller's, in its order; content-length is ours to send.
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header(name, value)) return fail("invalid header " + name);
    if (ascii_iequals(name, "content-length")) continue;
    WipedString line(name);
    // "Name;" is libcurl's way of sending a header with an empty value, since "Name:" would only
    // remove curl's own header of that name.
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!headers_.append(line.c_str())) return fail("out of memory");
  }
  // A cookie given with the request replaces the store's header; even when empty it sends nothing
  // yet stays in own_cookie_, which take_header uses to decide whether replies may change the
  // store.
  if (request.cookie) {
    own_cookie_ = *request.cookie;
    if (!own_cookie_->empty()) {
      WipedString line("Cookie: ");
      line += *own_cookie_;
      if (!headers_.append(line.c_str())) return fail("out of memory");
    }
  } else if (const auto& cookies = config_->options.cookies) {
    if (std::optional<WipedString> cookie = cookies->cookie_header(url_)) {
      WipedString line("Cookie: ");
      line += *cookie;
      if (!headers_.append(line.c_str())) return fail("out of memory");
    }
  }
  return {};
}

Status Transfer::set_method_and_body(Request& request) {
  const bool head = request.method == "HEAD";
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (head && has_body) return fail("a HEAD request has no body");
  Options opt(easy_.get());
  if (has_body) {
    // No "Expect: 100-continue": it costs a round trip (or a second against servers that
    // ignore it), and an early refusal still reaches us while the body is being sent.
    if (!headers_.append("Expect:")) return fail("out of memory");
    curl_off_t length = 0;
    // A whole body is copied by give_body from whole_pos_ and can be rewound; a streamed one comes
    // through chunks_ from push_chunk.
    if (auto* whole = std::get_if<WipedString>(&request.body)) {
      whole_body_ = std::move(*whole);
      body_complete_ = true;
      length = static_cast<curl_off_t>(whole_body_.size());
    } else {
      streamed_ = true;
      length = static_cast<curl_off_t>(std::get<StreamedBody>(request.body).length);
    }
    opt.set(CURLOPT_UPLOAD, 1L, "UPLOAD")
        .set(CURLOPT_INFILESIZE_LARGE, length, "INFILESIZE_LARGE")
        .set(CURLOPT_READFUNCTION, &Transfer::on_read, "READFUNCTION")
        .set(CURLOPT_READDATA, static_cast<void*>(this), "READDATA")
        .set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek, "SEEKFUNCTION")
        .set(CURLOPT_SEEKDATA, static_cast<void*>(this), "SEEKDATA");
    // CURLOPT_UPLOAD makes curl send PUT, so any other method has to be named explicitly.
    if (request.method != "PUT") {
      opt.set(CURLOPT_CUSTOMREQUEST, request.method.c_str(), "CUSTOMREQUEST");
    }
  } else if (head) {
    // no_body_ keeps take_header from reserving room for a content-length that a HEAD reply
    // announces but never sends.
    no_body_ = true;
    opt.set(CURLOPT_NOBODY, 1L, "NOBODY");
  } else if (request.method == "GET") {
    opt.set(CURLOPT_HTTPGET, 1L, "HTTPGET");
  } else {
    opt.set(CURLOPT_CUSTOMREQUEST, request.method.c_str(), "CUSTOMREQUEST");
  }
  if (!headers_.empty()) opt.set(CURLOPT_HTTPHEADER, headers_.get(), "HTTPHEADER");
  return opt.status();
}

Status Transfer::set_low_speed_limit(const Request& request) {
  if (!request.low_speed) return {};
  low_speed_ = *request.low_speed;
  // A window under one second is clamped to 1, e.g. a 0 s window becomes 1 s.
  return Options(easy_.get())
      .set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed_->bytes_per_second),
           "LOW_SPEED_LIMIT")
      .set(CURLOPT_LOW_SPEED_TIME,
           static_cast<long>(std::max<std::chrono::seconds::rep>(low_speed_->window.count(), 1)),
           "LOW_SPEED_TIME")
      .status();
}

namespace {
// The announced content-length, when it is one plain decimal number.
std::optional<std::uint64_t> announced_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, n);
    // Duplicates are accepted only when they agree: "10" twice gives 10, "10" and "12" give
    // nothing, as do "", " 5", "+5" and a value past uint64.
    if (ec != std::errc() || ptr != end || value.empty() || (length && *length != n)) {
      return std::nullopt;
    }
    length = n;
  }
  return length;
}
}  // namespace

void Transfer::reserve_for_body() {
  const std::optional<std::uint64_t> length = announced_length(head_.headers);
  // Reserves only to grow, and never above kReserveLimit: content-length 1000 reserves 1000, while
  // 1 GiB reserves nothing and the buffer grows as bytes arrive.
  if (length && *length <= kReserveLimit && *length > incoming_.capacity()) {
    incoming_.reserve(static_cast<std::size_t>(*length));
  }
}

// --- engine thread: curl's callbacks. None of them lets an exception out. ---

size_t Transfer::on_header(char* data, size_t size, size_t count, void* raw) noexcept {
  auto* self = static_cast<Transfer*>(raw);
  // On an exception guarded returns 0, which differs from the length curl passed and so makes curl
  // fail the transfer.
  return guarded(
      "HTTP reply header", [&] { return self->take_header(data, size * count); }, size_t{0});
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* raw) noexcept {
  auto* self = static_cast<Transfer*>(raw);
  return guarded(
      "HTTP reply body", [&] { return self->take_reply(data, size * count); }, size_t{0});
}

size_t Transfer::on_read(char* data, size_t size, size_t count, void* raw) noexcept {
  auto* self = static_cast<Transfer*>(raw);
  // On an exception the read aborts the transfer, and a failed seek below makes the rewind fail.
  return guarded(
      "HTTP request body", [&] { return self->give_body(data, size * count); },
      size_t{CURL_READFUNC_ABORT});
}

int Transfer::on_seek(void* raw, curl_off_t offset, int origin) noexcept {
  auto* self = static_cast<Transfer*>(raw);
  return guarded(
      "HTTP request body seek", [&] { return self->seek_body(offset, origin); },
      int{CURL_SEEKFUNC_FAIL});
}

// Set-Cookie values are gathered under mutex_ but given to the store only after it is released, so
// the store's own mutex is never taken inside ours.
size_t Transfer::take_header(char* data, size_t len) {
  auto* self = this;
  {
    std::string_view line(data, len);
    std::vector<WipedString> set_cookies;
    {
      std::lock_guard lock(self->mutex_);
      if (self->aborted_) return 0;
      if (self->head_complete_) return len;  // trailers
      if (line.starts_with("HTTP/")) {
        // Each new status line starts the head over, so headers and cookies of an interim reply
        // such as 100 are dropped.
        self->head_ = ReplyHead{};
        self->set_cookies_.clear();
        read_status_line(line, self->head_);
      } else if (line == "\r\n" || line == "\n") {
        if (self->head_.status < 200) return len;  // an interim reply; the real one follows
        self->head_complete_ = true;
        // The head is complete at the blank line of the first reply with status 200 or more; later
        // header lines are trailers and are ignored.
        if (self->buffer_reply_ && !self->no_body_) self->reserve_for_body();
        set_cookies = std::move(self->set_cookies_);
        // A buffered reply wakes the coroutine only from on_finished; a streamed one wakes it now
        // so the head can be shown to the sink.
        if (!self->buffer_reply_) self->wake(&Wakes::reply);
      } else {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
          line.remove_suffix(1);
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          const std::string_view name = trim_ascii(line.substr(0, colon));
          const std::string_view value = trim_ascii(line.substr(colon + 1));
          if (self->config_->options.cookies && ascii_iequals(name, "set-cookie")) {
            // Session cookies go from curl's buffer to the store in wiped memory only.
            self->set_cookies_.emplace_back(value);
          } else {
            self->head_.headers.emplace_back(std::string(name), std::string(value));
          }
        }
      }
    }
    // Set-Cookie values are only gathered when a store exists, so the store is there whenever this
    // list is not empty.
    if (!set_cookies.empty() && self->own_cookie_) {
      // A reply to a request of a session of its own: only while the store still sends that
      // session is it the store's to change.
      const std::optional<WipedString> now =
          self->config_->options.cookies->cookie_header(self->url_);
      // Changes are applied only while the store would still send exactly the cookie this request
      // carried; an empty own cookie matches a store that sends nothing for this URL.
      if (now.value_or(WipedString()).view() != self->own_cookie_->view()) set_cookies.clear();
    }
    for (const auto& value : set_cookies) {
      self->config_->options.cookies->set_cookie(self->url_, value);
    }
    return len;
  }
}

// Three routes: paused until the sink is ready, copied straight into the sink's room, or appended
// to incoming_ up to kReplyHighWater. Every byte not yet taken counts towards the wake decision.
size_t Transfer::take_reply(char* data, size_t len) {
  auto* self = this;
  {
    std::lock_guard lock(self->mutex_);
    if (self->aborted_) return 0;
    if (self->buffer_reply_) {
      self->incoming_.append(data, len);
      return len;
    }
    // The coroutine first shows the head to the sink, which says where the body goes.
    if (!self->sink_ready_) {
      self->recv_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t before = self->incoming_.size() + self->room_unreported_;
    if (!self->room_.empty()) {
      // Straight into the sink's memory; a chunk that does not fit waits, paused, for the
      // next room (curl hands it over again when resumed).
      if (len > self->room_.size() - self->room_used_) {
        // Recorded so that take_reply tells the coroutine how large a room the waiting chunk
        // needs; the wake is immediate because curl now stays paused until a new room arrives.
        self->room_wanted_ = len;
        self->recv_paused_ = true;
        self->reply_wake_deferred_ = false;
        self->wake(&Wakes::reply);
        return CURL_WRITEFUNC_PAUSE;
      }
      std::memcpy(self->room_.data() + self->room_used_, data, len);
      self->room_used_ += len;
      self->room_unreported_ += len;
    } else {
      if (self->incoming_.size() >= kReplyHighWater) {
        self->recv_paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self->incoming_.append(data, len);
    }
    const bool was_empty = before == 0;
    const std::size_t pending = before + len;
    // A wake goes out when pending bytes appear where there were none. On the engine thread a
    // small amount is put off: e.g. 100 bytes below kReplyWakeBytes wait in t_deferred_wakes,
    // until later bytes lift the total to kReplyWakeBytes or run flushes the list.
    if (self->reply_wake_deferred_) {
      if (pending >= DeferredWakes::kReplyWakeBytes) {
        self->reply_wake_deferred_ = false;
        self->wake(&Wakes::reply);
      }
    } else if (was_empty) {
      if (t_deferred_wakes != nullptr && pending < DeferredWakes::kReplyWakeBytes) {
        if (t_deferred_wakes->transfers.empty()) {
          t_deferred_wakes->oldest = std::chrono::steady_clock::now();
        }
        t_deferred_wakes->transfers.push_back(shared_from_this());
        self->reply_wake_deferred_ = true;
      } else {
        self->wake(&Wakes::reply);
      }
    }
    return len;
  }
}

size_t Transfer::give_body(char* data, size_t capacity) {
  auto* self = this;
  // Chunks sent are let go after the mutex: their owner may do work when it gets a buffer back.
  std::vector<std::shared_ptr<const void>> sent;
  std::lock_guard lock(self->mutex_);
  if (self->aborted_) return CURL_READFUNC_ABORT;
  if (!self->streamed_) {
    // Returning 0 at the end of a whole body tells curl the body is complete.
    const size_t n = std::min(capacity, self->whole_body_.size() - self->whole_pos_);
    std::memcpy(data, self->whole_body_.data() + self->whole_pos_, n);
    self->whole_pos_ += n;
    return n;
  }
  size_t copied = 0;
  while (copied < capacity && !self->chunks_.empty()) {
    BodySpan& front = self->chunks_.front();
    const size_t n = std::min(capacity - copied, front.bytes.size() - self->front_pos_);
    std::memcpy(data + copied, front.bytes.data() + self->front_pos_, n);
    copied += n;
    self->front_pos_ += n;
    if (self->front_pos_ == front.bytes.size()) {
      sent.push_back(std::move(front.keep));
      self->chunks_.pop_front();
      self->front_pos_ = 0;
    }
  }
  self->queued_bytes_ -= copied;
  // Wakes feed_body when it is waiting in room_or_wait and copying has freed room.
  if (self->want_room_ && self->has_room()) {
    self->want_room_ = false;
    self->wake(&Wakes::body);
  }
  if (copied > 0) return copied;
  // A stream ends only once end_body has been called and the queue is empty; otherwise curl pauses
  // until push_chunk or end_body posts resume.
  if (self->body_complete_) return 0;
  self->send_paused_ = true;
  return CURL_READFUNC_PAUSE;
}

int Transfer::seek_body(curl_off_t offset, int origin) {
  auto* self = this;
  std::lock_guard lock(self->mutex_);
  // A whole body can be sent again (curl retries a request on a connection that died); a
  // stream cannot.
  if (self->streamed_) return CURL_SEEKFUNC_CANTSEEK;
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > self->whole_body_.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  self->whole_pos_ = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void Transfer::resume(Engine& engine) {
  if (!in_multi) return;
  int mask = 0;
  {
    std::lock_guard lock(mutex_);
    // Each direction is unpaused only when it has work or the transfer is aborted; the mask keeps
    // the rest paused, e.g. sending stays paused while no chunk is queued.
    if (send_paused_ && (!chunks_.empty() || body_complete_ || aborted_)) send_paused_ = false;
    if (recv_paused_ &&
        (aborted_ || buffer_reply_ ||
         (sink_ready_ && room_wanted_ == 0 && incoming_.size() < kReplyHighWater))) {
      recv_paused_ = false;
    }
    mask = (send_paused_ ? CURLPAUSE_SEND : 0) | (recv_paused_ ? CURLPAUSE_RECV : 0);
  }
  // May run the callbacks at once, so the mutex is not held here.
  if (const CURLcode rc = curl_easy_pause(easy_.get(), mask); rc != CURLE_OK) {
    engine.remove(*this, std::string("HTTP client: ") + curl_easy_strerror(rc));
  }
}

bool Transfer::connected() const {
  if (!easy_) return false;
  curl_off_t pretransfer = 0;
  // A pretransfer time above zero means the connection was made and the request was about to be
  // sent.
  return curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
         pretransfer > 0;
}

void Transfer::on_finished(CURLcode code, std::string error) {
  std::deque<BodySpan> unsent;  // let go after the mutex
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    unsent.swap(chunks_);
    queued_bytes_ = 0;
    // The first error wins: one set by abort stays, even though remove passes an error of its own.
    if (error_.empty()) {
      if (!error.empty()) {
        error_ = std::move(error);
      } else if (code == CURLE_OPERATION_TIMEDOUT && low_speed_ && connected()) {
        // No whole-request time-out is ever set, so a time-out once connected is the stall.
        error_ = fmt::format("{}: under {} byte/s for {} s", kStalledError,
                             low_speed_->bytes_per_second, low_speed_->window.count());
      } else if (code != CURLE_OK) {
        // curl's message for this transfer says more than the code's general text.
        error_ = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code);
      } else if (!head_complete_) {
        // curl reported success, but no final head with a blank line arrived.
        error_ = "the server sent no reply";
      }
    }
    // Both channels are woken so that read_reply and feed_body each see the end.
    wake(&Wakes::reply);
    wake(&Wakes::body);
  }
}

void Transfer::wake(Wake Wakes::*channel) {
  if (!wakes_) return;  // nobody waits any more
  // The weak pointer keeps a queued wake from holding the transfer alive, and wakes_ is read again
  // under mutex_ on the channel's executor because detach may have cleared it in between.
  asio::post((wakes_->*channel).get_executor(), [weak = weak_from_this(), channel] {
    const std::shared_ptr<Transfer> self = weak.lock();
    if (!self) return;
    Wakes* wakes = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      wakes = self->wakes_;
    }
    // Only detach clears wakes_, and it runs on this strand too (or when nothing runs on it).
    if (wakes) (wakes->*channel).try_send(boost::system::error_code{});
  });
}

// --- coroutine side ---

void Transfer::attach(Wakes& wakes) {
  std::lock_guard lock(mutex_);
  wakes_ = &wakes;
}

void Transfer::detach(Engine& engine) {
  // Aborts first (nothing happens if the transfer has finished); then clearing wakes_ stops later
  // wakes from posting, and clearing room_ stops the engine thread from writing into the sink's
  // memory.
  abort(engine, "request cancelled");  // nothing once it has finished
  std::lock_guard lock(mutex_);
  wakes_ = nullptr;
  room_ = {};  // the sink's memory is the coroutine's again
}

Transfer::ReplyTake Transfer::take_reply(Engine& engine, std::string& spare) {
  ReplyTake take;
  bool resume_needed = false;
  {
    std::lock_guard lock(mutex_);
    if (head_complete_ && !head_taken_) {
      take.head = head_;
      head_taken_ = true;
    }
    // The spare buffer becomes the new incoming_ through two swaps, so its capacity is reused
    // while take.bytes takes the received bytes.
    spare.clear();
    take.bytes.swap(spare);
    take.bytes.swap(incoming_);
    // Bytes written into the room since the last take; they are reported once and the count
    // restarts at 0.
    take.filled = std::exchange(room_unreported_, 0);
    take.wants_room = room_wanted_;
    // A reply waiting for a new room is resumed by set_room.
    resume_needed = recv_paused_ && room_wanted_ == 0;
    take.finished = finished_;
  }
  if (resume_needed) engine.post([&engine, self = shared_from_this()] { self->resume(engine); });
  return take;
}

void Transfer::set_room(Engine& engine, std::span<unsigned char> room) {
  bool resume_needed = false;
  {
    std::lock_guard lock(mutex_);
    // A room too small for the chunk that waits serves nothing: that chunk and the rest go
    // through write().
    room_ =
        room.size() < std::max<std::size_t>(room_wanted_, 1) ? std::span<unsigned char>() : room;
    room_used_ = 0;
    room_wanted_ = 0;
    sink_ready_ = true;
    resume_needed = recv_paused_;
  }
  if (resume_needed) engine.post([&engine, self = shared_from_this()] { self->resume(engine); });
}

bool Transfer::room_or_wait() {
  std::lock_guard lock(mutex_);
  // True once the transfer has ended, so feed_body can go on to its finished() check; otherwise
  // want_room_ asks give_body to wake it when room appears.
  if (finished_ || aborted_ || has_room()) return true;
  want_room_ = true;
  return false;
}

bool Transfer::finished() {
  std::lock_guard lock(mutex_);
  return finished_ || aborted_;
}

void Transfer::push_chunk(Engine& engine, BodySpan chunk) {
  bool resume_needed = false;
  {
    std::lock_guard lock(mutex_);
    // give_body subtracts the bytes it copies from queued_bytes_, and on_finished resets the count
    // to zero.
    queued_bytes_ += chunk.bytes.size();
    chunks_.push_back(std::move(chunk));
    resume_needed = send_paused_;
  }
  if (resume_needed) engine.post([&engine, self = shared_from_this()] { self->resume(engine); });
}

void Transfer::end_body(Engine& engine) {
  bool resume_needed = false;
  {
    std::lock_guard lock(mutex_);
    body_complete_ = true;
    resume_needed = send_paused_;
  }
  if (resume_needed) engine.post([&engine, self = shared_from_this()] { self->resume(engine); });
}

void Transfer::abort(Engine& engine, std::string error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first abort counts, and none after the end; error_ is set now so that outcome
    // reports it even before the engine removes the handle.
    if (finished_ || aborted_) return;
    aborted_ = true;
    error_ = error;
  }
  // Posted because multi calls belong to the engine thread; remove does nothing to a transfer that
  // is not in the multi.
  engine.post([&engine, self = shared_from_this(), error = std::move(error)]() mutable {
    engine.remove(*self, std::move(error));
  });
}

Result<ReplyHead> Transfer::outcome() {
  std::lock_guard lock(mutex_);
  if (!error_.empty()) return fail(error_);
  // With no error and no end, the transfer was cut short by the coroutine side, so it reports
  // cancellation.
  if (!finished_) return fail("request cancelled");
  return head_;
}

}  // namespace orvanta::http::curl
