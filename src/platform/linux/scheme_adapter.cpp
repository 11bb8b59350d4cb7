/*
 * Turns each WebKit custom-scheme request into a `Request` for the handler set by `set_handler`.
 * The handler's `Reply` goes back through a `Responder`, which posts `finish_request` to the main
 * thread. A request without a body is handed to the handler at once. One with a body is queued on
 * the `BodyReaders` threads, which read it and then call the handler there. Each request uses the
 * handler current when it arrived. The `Responder` answers exactly once: the handler's reply, an
 * error when a step fails, or 500 when it is dropped unanswered.
 */
#include "platform/linux/scheme_adapter.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"
#include "platform/linux/glib_holders.h"
#include "platform/linux/main_thread_glib.h"

namespace orvanta::platform::linux_shell {

SchemeTarget split_scheme_uri(std::string_view uri) {
  SchemeTarget target;
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  // Skip "scheme://authority"; a URI without "//" starts its path right after the scheme.
  std::size_t start = 0;
  if (const auto colon = uri.find(':'); colon != std::string_view::npos) start = colon + 1;
  if (uri.substr(start).starts_with("//")) {
    // The authority ends at the first '/' or '?'; when neither follows, the path is empty.
    const auto end = uri.find_first_of("/?", start + 2);
    start = end == std::string_view::npos ? uri.size() : end;
  }
  std::string_view rest = uri.substr(start);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    target.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  target.path = rest.empty() ? std::string("/") : std::string(rest);
  return target;
}

namespace {

constexpr std::size_t kBodyReaders = 4;
// A Content-Length above this is not trusted for reserving memory up front.
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;

bool valid_header_name(std::string_view name) {
  // Accepts visible ASCII except the HTTP separator characters.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != '/' &&
           c != ';' && c != '<' && c != '=' && c != '>' && c != '?' && c != '@' && c != '[' &&
           c != '\\' && c != ']' && c != '{' && c != '}' && c != '"';
  });
}

bool valid_header_value(std::string_view value) {
  // CR, LF and NUL are rejected so a value cannot break the header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void delete_string(gpointer data) {
  delete static_cast<std::string*>(data);
}

// Finishes one WebKit request with a reply. Main thread.
void finish_request(WebKitURISchemeRequest* request, Reply reply) {
  // The string lives on the heap, owned by the `GBytes`, which frees it through `delete_string`
  // once the stream no longer needs it.
  auto* body = new std::string(std::move(reply.body));
  const auto length = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), delete_string, body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  // A status outside 100–999 is replaced by 500.
  const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      log::warn(log::Target::root, "scheme reply: dropped a malformed header");
      continue;
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // WebKit takes the MIME type from here rather than from the header list.
  if (const auto type = find_header(reply.headers, "content-type");
      type && valid_header_value(*type)) {
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(*type).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers one request exactly once, on the main thread, whatever thread replies. Destroyed
// unanswered (the handler dropped its completion), it answers 500.
class Responder {
 public:
  Responder(std::shared_ptr<MainThread> main, MainThreadRef request)
      : main_(std::move(main)), request_(std::move(request)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (!answered_.load()) respond(json_error(500, "the request got no reply"));
  }

  void respond(Reply reply) noexcept {
    // `exchange` lets only the first reply through, whichever thread sends it.
    if (answered_.exchange(true)) return;
    guarded("scheme reply", [&] {
      // Moved into a `shared_ptr` so the closure stays copyable; the reference is released on the
      // main thread once the request is finished.
      auto request = std::make_shared<MainThreadRef>(std::move(request_));
      main_->post([request, reply = std::move(reply)]() mutable {
        finish_request(static_cast<WebKitURISchemeRequest*>(request->get()), std::move(reply));
        request->reset();
      });
    });
  }

 private:
  std::shared_ptr<MainThread> main_;
  MainThreadRef request_;
  std::atomic<bool> answered_{false};
};

// A few threads that read request bodies, so large uploads do not stall the main loop.
class BodyReaders {
 public:
  using Job = std::function<void(GCancellable*)>;

  BodyReaders() : cancellable_(g_cancellable_new()) {
    // Each thread uses `this`, so the destructor must join them all before any member goes away.
    for (std::size_t i = 0; i < kBodyReaders; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BodyReaders() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Cancelling the shared cancellable makes a read blocked in a job return, so `join` does not
    // wait on a slow client.
    g_cancellable_cancel(cancellable_.get());
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void add(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;  // queued jobs are dropped, and their requests answered 500
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Each job runs with the same cancellable, outside the lock, so other threads keep taking
      // jobs.
      guarded("scheme request", [&] { job(cancellable_.get()); });
    }
  }

  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
};

std::optional<std::size_t> content_length(const Headers& headers) {
  const auto text = find_header(headers, "content-length");
  if (!text) return std::nullopt;
  std::size_t n = 0;
  // The whole value must be digits: "12 ", "+12" and a value too large for `size_t` all give no
  // length.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

// Reads the whole stream into a wiped buffer (a sign-in form holds a password). With a length
// announced, the buffer is sized once and each read lands in its final place, as large as the
// stream gives; only a body running past that length (or one without it) grows by chunks.
// Blocking; never on the main thread.
Result<WipedString> read_request_body(GInputStream* stream, GCancellable* cancellable,
                                      std::optional<std::size_t> expected) {
  WipedString body;
  // An announced length above the limit reserves only the limit. For example, 300 MiB reserves 256
  // MiB and then grows by chunks.
  body.resize(expected ? std::min(*expected, kMaxReserve) : 0);
  // The buffer is exactly the announced length: once full, only the end may follow.
  bool exact = expected && *expected <= kMaxReserve;
  std::size_t filled = 0;
  std::array<char, 4096> probe{};
  struct WipeProbe {
    std::array<char, 4096>& bytes;
    ~WipeProbe() { secure_zero(bytes.data(), bytes.size()); }
  } wipe_probe{probe};
  for (;;) {
    ErrorSlot error;
    gssize n = 0;
    if (filled < body.size()) {
      // Reads straight into the unfilled tail of the buffer.
      n = g_input_stream_read(stream, body.data() + filled, body.size() - filled, cancellable,
                              error.out());
      if (n > 0) filled += static_cast<std::size_t>(n);
    } else if (exact) {
      // Full as announced: a small read tells the end from a body longer than its length.
      n = g_input_stream_read(stream, probe.data(), probe.size(), cancellable, error.out());
      if (n > 0) {
        body.append(probe.data(), static_cast<std::size_t>(n));
        filled += static_cast<std::size_t>(n);
        exact = false;
      }
    } else {
      // Grows by one chunk and loops to read into it; the unused tail is trimmed when the stream
      // ends.
      body.resize(filled + kBodyReadChunk);
      continue;
    }
    // A read error or cancellation fails the whole body.
    if (n < 0) return fail(error_text(error.take().get()));
    if (n == 0) {
      // Drops the unfilled tail, so the result is exactly the bytes read.
      body.resize(filled);
      return body;
    }
  }
}

namespace {

void call_handler(const std::shared_ptr<const SchemeHandler>& handler, Request request,
                  const std::shared_ptr<Responder>& responder) noexcept {
  const bool handed = guarded("scheme handler", [&] {
    std::function<void(Reply)> complete = [responder](Reply reply) {
      responder->respond(std::move(reply));
    };
    // A missing or empty handler answers 503 instead of calling it.
    if (!handler || !*handler) {
      complete(json_error(503, "the app is not ready"));
      return;
    }
    (*handler)(std::move(request), std::move(complete));
  });
  // A throw before the handler replied turns into 500. If it had already replied, the responder
  // ignores this.
  if (!handed) responder->respond(json_error(500, "the request failed"));
}

void add_header(const char* name, const char* value, gpointer data) noexcept {
  // A null name or value becomes an empty string.
  guarded("request header",
          [&] { static_cast<Headers*>(data)->emplace_back(name ? name : "", value ? value : ""); });
}

}  // namespace

struct SchemeAdapter::Impl {
  std::shared_ptr<MainThread> main;
  std::mutex handler_mutex;
  std::shared_ptr<const SchemeHandler> handler;
  // Declared last, so its threads are joined before the handler and main thread are released.
  BodyReaders readers;

  std::shared_ptr<const SchemeHandler> current_handler() {
    std::lock_guard lock(handler_mutex);
    // A copy is taken under the lock, so the handler runs without holding it.
    return handler;
  }
};

SchemeAdapter::SchemeAdapter(std::shared_ptr<MainThread> main) : impl_(std::make_shared<Impl>()) {
  impl_->main = std::move(main);
}

SchemeAdapter::~SchemeAdapter() = default;

void SchemeAdapter::set_handler(SchemeHandler handler) {
  // Requests already under way keep the handler they started with.
  auto next = std::make_shared<const SchemeHandler>(std::move(handler));
  std::lock_guard lock(impl_->handler_mutex);
  impl_->handler = std::move(next);
}

void SchemeAdapter::handle(WebKitURISchemeRequest* raw) noexcept {
  std::shared_ptr<Responder> responder;
  const bool made = guarded("scheme request", [&] {
    // The added reference keeps the request alive until its reply is posted.
    responder =
        std::make_shared<Responder>(impl_->main, MainThreadRef(impl_->main, g_object_ref(raw)));
  });
  if (!made) {
    // Without a responder, the request is failed directly here.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request failed"));
    webkit_uri_scheme_request_finish_error(raw, error.get());
    return;
  }
  // From here on the responder answers, also when something below throws.
  const bool started = guarded("scheme request", [&] {
    Request request;
    const char* method = webkit_uri_scheme_request_get_http_method(raw);
    // A missing or empty method counts as GET.
    request.method = method && *method ? method : "GET";
    const char* uri = webkit_uri_scheme_request_get_uri(raw);
    auto target = split_scheme_uri(uri ? uri : "");
    request.path = std::move(target.path);
    request.query = std::move(target.query);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw)) {
      soup_message_headers_foreach(headers, add_header, &request.headers);
    }

    MainThreadRef body(impl_->main, webkit_uri_scheme_request_get_http_body(raw));
    auto handler = impl_->current_handler();
    if (!body.get()) {
      // With no body, the handler is called here, on the thread that called `handle`.
      call_handler(handler, std::move(request), responder);
      return;
    }
    // Shared so the job can be copied while the stream is still held once.
    auto stream = std::make_shared<MainThreadRef>(std::move(body));
    impl_->readers.add([stream, handler, responder,
                        request = std::move(request)](GCancellable* cancellable) mutable {
      auto read = read_request_body(G_INPUT_STREAM(stream->get()), cancellable,
                                    content_length(request.headers));
      // The stream is released as soon as it has been read, before the handler runs.
      stream->reset();
      if (!read) {
        log::warn(log::Target::root, "couldn't read a request body: {}", read.error());
        responder->respond(json_error(500, "couldn't read the request"));
        return;
      }
      request.body = std::move(*read);
      call_handler(handler, std::move(request), responder);
    });
  });
  // Any failure in building the request answers 500; if the reply was already sent, this is
  // ignored.
  if (!started) responder->respond(json_error(500, "the request failed"));
}

}  // namespace orvanta::platform::linux_shell
