// The router, from the page's side: any method, path, query and body. Input: one flags byte
// (bit 0: the app is locked; bit 1: the body is made deep, bit 2: wide, see grown_body), then
// "METHOD PATH[?QUERY]", a line break and the body.
// Promises: every request gets an answer and none ends in the catch-all 500; the lock gate
// answers 423 for every local and API path but unlock and forget, and the lock page for the
// rest; a request counts as transfer activity exactly when its path is a transfer path and
// is counted out again when answered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/null_sink.h>

#include "base/headers.h"
#include "base/log.h"
#include "fuzz.h"
#include "lib/router.h"

namespace orvanta {
namespace {

// No platform, no HTTP clients, no session: what the router does by itself. Pages and
// proxies answer from their own checks (404, 403, 502) without reaching anything.
struct Bench {
  Bench() {
    log::install_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
    app.platform.clock = &clock;
  }
  fuzz::FixedClock clock;
  App app;
};

// A body far deeper or wider than any input the mutations would reach by themselves: at its
// first '|' (else at its end) 100,000 nested arrays (deep), or an array of 20,000 objects (wide).
std::string grown_body(std::string_view body, bool deep, bool wide) {
  const auto [head, tail] = fuzz::split_once(body, '|');
  std::string out(head);
  if (deep) {
    constexpr std::size_t kDepth = 100000;
    out.append(kDepth, '[');
    out.append(kDepth, ']');
  } else if (wide) {
    out += '[';
    for (int i = 0; i < 20000; ++i) out += i == 0 ? "{}" : ",{}";
    out += ']';
  }
  if (body.find('|') != std::string_view::npos) out += tail;
  return out;
}

Request request_of(std::string_view text, bool deep, bool wide) {
  Request request;
  const auto [line, body] = fuzz::split_once(text, '\n');
  const auto [method, target] = fuzz::split_once(line, ' ');
  const auto [path, query] = fuzz::split_once(target, '?');
  request.method = std::string(method);
  request.path = std::string(path);
  if (target.find('?') != std::string_view::npos) request.query = std::string(query);
  request.body = WipedString(deep || wide ? std::string_view(grown_body(body, deep, wide)) : body);
  return request;
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  static Bench bench;
  if (size == 0) return 0;
  App& app = bench.app;
  const bool locked = (data[0] & 1) != 0;
  app.lock->locked.store(locked);
  app.activity.last_seen->store(0);
  Request request =
      request_of(fuzz::text_of(data + 1, size - 1), (data[0] & 2) != 0, (data[0] & 4) != 0);
  const std::string path = request.path;
  const std::string method = request.method;

  boost::asio::io_context context;
  auto answer = boost::asio::co_spawn(context, route_request(app, std::move(request)),
                                      boost::asio::use_future);
  context.run();
  const Reply reply = answer.get();

  FUZZ_CHECK(reply.status >= 100 && reply.status <= 599);
  FUZZ_CHECK(reply.status != 500);
  FUZZ_CHECK(app.activity.in_flight->load() == 0);
  FUZZ_CHECK((app.activity.last_seen->load() != 0) == is_transfer_path(path));
  if (locked && path != "/__unlock" && path != "/__forget") {
    if (path.starts_with("/api/") || path.starts_with("/__")) {
      FUZZ_CHECK(reply.status == 423);
    } else {
      FUZZ_CHECK(reply.status == 200);
      FUZZ_CHECK(find_header(reply.headers, "content-type").value_or("").starts_with("text/html"));
    }
  }
  if (path == "/__forget" && method == "POST") FUZZ_CHECK(!app.lock->locked.load());
  return 0;
}
