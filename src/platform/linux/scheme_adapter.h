// The adapter between WebKit's handler of the app scheme and our router: each WebKit request
// becomes a Request (method, raw path and query, headers, the whole body), goes to the
// handler with a completion, and the completion's Reply finishes the WebKit request on the
// main thread. Made, fed and destroyed on the main thread; see SchemeHandler for the rest.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/replies.h"
#include "base/result.h"
#include "base/wiped.h"
#include "platform/main_thread.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;
typedef struct _GCancellable GCancellable;

namespace orvanta::platform::linux_shell {

// Called with each request and a completion that answers it. Runs on the main thread for a
// request without a body, on one of the adapter's body-reader threads otherwise; either way
// it must return quickly and do the work elsewhere. The completion may be called from any
// thread, once (later calls are ignored); a completion destroyed without being called
// answers 500, so no request is left hanging.
using SchemeHandler = std::function<void(Request, std::function<void(Reply)>)>;

struct SchemeTarget {
  std::string path = "/";
  std::optional<std::string> query;
};

// The path (as written, never decoded; "/" when there is none) and the raw query of an
// absolute URI such as orvanta://localhost/a/b?c=d. A fragment is dropped.
SchemeTarget split_scheme_uri(std::string_view uri);

// A body without a length, or running past the one announced, grows by this much at a time.
inline constexpr std::size_t kBodyReadChunk = 1 << 20;

// The whole body of a request, read into one wiped buffer. `expected` is its Content-Length, if
// any; the body read is what counts, longer or shorter. Blocking.
Result<WipedString> read_request_body(GInputStream* stream, GCancellable* cancellable,
                                      std::optional<std::size_t> expected);

class SchemeAdapter {
 public:
  explicit SchemeAdapter(std::shared_ptr<MainThread> main);
  // Stops the body readers, waking any read in progress. Main thread.
  ~SchemeAdapter();
  SchemeAdapter(const SchemeAdapter&) = delete;
  SchemeAdapter& operator=(const SchemeAdapter&) = delete;

  // Any thread; requests that arrive while there is none are answered 503.
  void set_handler(SchemeHandler handler);

  // WebKit's callback for the scheme. Main thread; never throws.
  void handle(WebKitURISchemeRequest* request) noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::linux_shell
