// The /api/ proxy through route_request against the TLS fake: which headers cross in each
// direction, the session cookie kept in the store, the location rewrite, the refusals, an
// unreachable service, and the observers' hand-off.
#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/text.h"
#include "fakes/log_capture.h"
#include "fakes/service_fixture.h"
#include "fakes/test_bytes.h"

namespace orvanta::testing {
namespace {

// The 502 body starts with this text; the transport's error text follows it.
constexpr std::string_view kProxyUnreachable = "Orvanta Desktop could not reach the server: ";

// Two identical rounds, so the second can show the cookie the first reply put in the jar.
TEST_F(ProxyTest, PageCookiesStayHomeAndServiceCookiesGoToTheStoreOnly) {
  service.set_reply("GET", "/api/tree",
                    FakeReply{200,
                              {{"content-type", "application/json"},
                               {"set-cookie", "sid=s3cret; Path=/; Secure; HttpOnly"},
                               {"strict-transport-security", "max-age=60"},
                               {"x-request-id", "r1"}},
                              R"({"items":[]})"});
  const Headers page_headers = {{"Cookie", "page=1"},           {"Origin", "orvanta://localhost"},
                                {"Accept", "application/json"}, {"X-Trace", "t1"},
                                {"Sec-Fetch-Mode", "cors"},     {"Accept-Encoding", "gzip"}};
  // Each round sends the page's own cookie, origin, fetch-mode and encoding headers, none of which
  // may reach the service.
  for (int round = 0; round < 2; ++round) {
    const Reply reply = route(Request{
        .method = "GET", .path = "/api/tree", .query = "folder=x", .headers = page_headers});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"items":[]})");
    EXPECT_EQ(header_of(reply, "content-type"), "application/json");
    EXPECT_EQ(header_of(reply, "x-request-id"), "r1");
    // Set-Cookie, HSTS and content-length are removed from what the page sees. Ordinary headers
    // such as content-type and x-request-id pass through.
    for (std::string_view hidden : {"set-cookie", "strict-transport-security", "content-length"}) {
      EXPECT_EQ(header_of(reply, hidden), "(none)") << hidden;
    }
  }
  // The two replies set the same cookie, and the jar still holds one.
  EXPECT_EQ(t.app.upstream.cookie_jar->size(), 1u);

  const auto seen = service.requests(Endpoint::api, "/api/tree");
  ASSERT_EQ(seen.size(), 2u);
  // Accept and unknown headers such as X-Trace are forwarded, and the client header is added.
  // Origin, Sec-Fetch-Mode and Accept-Encoding are dropped.
  for (const auto& request : seen) {
    EXPECT_EQ(request.target, "/api/tree?folder=x");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("x-trace"), "t1");
    EXPECT_EQ(request.header("x-orvanta-client"), client_header_value());
    for (std::string_view dropped : {"origin", "sec-fetch-mode", "accept-encoding"}) {
      EXPECT_FALSE(request.header(dropped).has_value()) << dropped;
    }
  }
  // The page's cookie never goes; the second request carries the store's.
  EXPECT_FALSE(seen[0].header("cookie").has_value());
  EXPECT_EQ(seen[1].header("cookie"), "sid=s3cret");
}

// A body of just over 3 MiB and an empty one. The page claims a length of 5 for both, and that
// claim is ignored.
TEST_F(ProxyTest, BodiesAreSentWholeAndOnlyWhenThere) {
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  for (const std::string& body : {big, std::string()}) {
    // Cleared each round, so each check sees only this round's request.
    service.clear_requests();
    route(Request{.method = "POST",
                  .path = "/api/upload-plans",
                  .headers = {{"Content-Type", "application/json"}, {"Content-Length", "5"}},
                  .body = WipedString(std::string_view(body))});
    const auto seen = service.requests(Endpoint::api, "/api/upload-plans");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body_size, body.size());
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // The page's own content-length is dropped; an empty body sends none at all.
    if (body.empty()) {
      EXPECT_FALSE(seen[0].header("content-length").has_value());
    } else {
      EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
    }
  }
}

// A location on the same origin becomes a local path plus query. That means https, the same port
// and a case-insensitive host; dot segments are resolved, the fragment dropped, and a relative
// value is resolved against the base. Anything on another origin is left as given.
TEST(LocalLocation, SameOriginBecomesLocalAndEverythingElseStays) {
  const Url base = *parse_url("https://files.orvanta.test:8443");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://files.orvanta.test:8443/login?next=1", "/login?next=1"},
      {"https://FILES.orvanta.test:8443/a/./b#top", "/a/b"},
      {"/login?next=1", "/login?next=1"},
      {"done", "/done"},
      {"https://other.example/sso?x=1", "https://other.example/sso?x=1"},
      {"//other.example/x", "//other.example/x"},
      {"https://files.orvanta.test/x", "https://files.orvanta.test/x"},          // another port
      {"http://files.orvanta.test:8443/x", "http://files.orvanta.test:8443/x"},  // http
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},  // not visible ASCII
      // Read by the URL rules, as the join reads the page's paths.
      {"/a b", "/a%20b"},
      {"\t/x", "/x"},
      {"https://files.orvanta.test:8443/s?q={x}|^", "/s?q=%7Bx%7D%7C%5E"},
      {"https://files.orvanta.test:8443/a\\..\\b?q=\\", "/b?q=\\"},
      {"https://files.orvanta.test:8443/\x01", "https://files.orvanta.test:8443/\x01"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(local_location(value, base), expected) << value;
  }
}

// Through the proxy: a 302 back to the service is rewritten to a path the app serves, while an
// outside location is passed on as is.
TEST_F(ProxyTest, RedirectsToTheServiceStayInTheApp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {service.base_url() + "/login?next=1", "/login?next=1"},
      {"https://elsewhere.example/sso", "https://elsewhere.example/sso"},
  };
  for (const auto& [location, expected] : cases) {
    service.set_reply("GET", "/api/go", FakeReply{302, {{"location", location}}, ""});
    const Reply reply = route(Request{.method = "GET", .path = "/api/go"});
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(header_of(reply, "location"), expected);
  }
}

// What each observer saw, and whether the request's log line was written by then.
struct Seen {
  std::string side;
  std::string method;
  std::string path;
  std::string query;
  int status;
  std::string body;
  bool logged;
};

// Fills the app's three observer slots in the order local_data, session, device, and records each
// call. The mutex guards seen_ between the observers appending and seen() copying.
class Recorder {
 public:
  explicit Recorder(App& app, const LogCapture& log) : log_(log) {
    app.api_observers = {record("local_data"), record("session"), record("device")};
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // side is captured by value; the log is scanned for any line holding " -> ".
  std::function<void(const ApiReplyEvent&)> record(std::string side) {
    return [this, side](const ApiReplyEvent& e) {
      bool logged = false;
      for (const auto& line : log_.messages()) logged |= line.find(" -> ") != std::string::npos;
      std::lock_guard lock(mutex_);
      seen_.push_back({side, std::string(e.method), std::string(e.path), e.query.value_or("-"),
                       e.status, std::string(e.body), logged});
    };
  }
  const LogCapture& log_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// local_data runs before the request's log line is written, while session and device run after it.
// The body {"ok":true} is 11 bytes, which matches the log line's tail.
TEST_F(ProxyTest, ObserversHearEachReplyInOrderAroundTheLogLine) {
  LogCapture log;
  Recorder recorder(t.app, log);
  service.set_reply("POST", "/api/login", FakeReply{200, {}, R"({"ok":true})"});
  const Reply reply =
      route(Request{.method = "POST", .path = "/api/login", .query = "r=1", .body = "a=b"});
  EXPECT_EQ(reply.status, 200);

  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<std::pair<std::string, bool>> order = {
      {"local_data", false}, {"session", true}, {"device", true}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].side, order[i].first);
    EXPECT_EQ(seen[i].logged, order[i].second) << seen[i].side;
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/api/login");
    EXPECT_EQ(seen[i].query, "r=1");
    EXPECT_EQ(seen[i].status, 200);
    EXPECT_EQ(seen[i].body, R"({"ok":true})");
  }
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO orvanta_desktop_lib: POST /api/login -> 200 in "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms (11 bytes)")) << lines[0];
}

// The empty session slot is skipped. The exception thrown by local_data is caught and logged, so
// device still runs and the page still gets the service's 401.
TEST_F(ProxyTest, EmptyObserverSlotsAreSkippedAndAThrowingOneCostsNothing) {
  LogCapture log;
  std::vector<std::string> ran;
  t.app.api_observers.local_data = [&](const ApiReplyEvent&) {
    ran.push_back("local_data");
    throw std::runtime_error("bad json");
  };
  t.app.api_observers.device = [&](const ApiReplyEvent&) { ran.push_back("device"); };
  const Reply reply = route(Request{.method = "GET", .path = "/api/me"});
  EXPECT_EQ(reply.status, 401);  // the fake's answer without a session
  EXPECT_EQ(ran, (std::vector<std::string>{"local_data", "device"}));
  EXPECT_TRUE(log.contains("local-data observer failed: bad json"));
}

// Admin paths, whether encoded, doubled or cased, get 403 with the JSON refusal; an off-origin
// path gets 400. All are answered without contacting the service. handle_api_proxy is called
// directly here because the router never passes a path starting with "//".
TEST_F(ProxyTest, AdminConsolesAndOtherOriginsAreRefusedWithoutAsking) {
  LogCapture log;
  Recorder recorder(t.app, log);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string admin = R"({"error":")" + std::string(kAdminRefusal) + R"("})";
  const std::vector<Case> cases = {
      {"GET", "/api/%2561dmin/users", 403, "application/json", admin},
      {"POST", "/api//org-admin/x", 403, "application/json", admin},
      {"GET", "/api/x/../ADMIN", 403, "application/json", admin},
      // Not reachable through the router, whose paths all begin with "/api/": a guard.
      {"GET", "//evil.example/api/me", 400, "text/plain; charset=utf-8", "bad path"},
  };
  const ProxyContext context{t.app.upstream, t.app.api_observers};
  for (const Case& c : cases) {
    const Request request{.method = c.method, .path = c.path};
    // The proxy handler is a coroutine, so it is spawned on the test runtime and its future
    // awaited.
    const Reply reply =
        boost::asio::co_spawn(t.runtime.executor(), handle_api_proxy(context, request),
                              boost::asio::use_future)
            .get();
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(header_of(reply, "content-type"), c.content_type) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_TRUE(log.contains(c.method + " " + c.path + " -> " + std::to_string(c.status)))
        << c.path;
  }
  EXPECT_TRUE(service.requests(Endpoint::api).empty());
  const auto seen = recorder.seen();
  // Refusals still reach the observers: three calls per case, in case order, so entry i belongs to
  // case i / 3.
  ASSERT_EQ(seen.size(), 3 * cases.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status, cases[i / 3].status);
    EXPECT_EQ(seen[i].path, cases[i / 3].path);
  }
}

// The page's path and query are read by the URL rules: escaped where a browser escapes (and
// where servers would refuse), a backslash a slash in the path only, and never out of /api/ or
// into an admin console however the path is spelled.
TEST_F(ProxyTest, PagePathsAreReadByTheUrlRulesAndStayInsideApi) {
  service.set_reply("*", "/api/search", FakeReply{200, {}, "found"});
  service.set_reply("*", "/api/x/y", FakeReply{200, {}, "found"});
  const std::string admin = R"({"error":")" + std::string(kAdminRefusal) + R"("})";
  struct Case {
    std::string path;
    std::optional<std::string> query;
    int status;
    std::string reached;  // the target the service saw; empty: nothing was sent
  };
  // In the query, characters a browser escapes are percent-encoded, while a backslash, existing
  // escapes and + are kept. In the path, a backslash becomes a slash and dot segments are
  // resolved.
  const std::vector<Case> cases = {
      {"/api/search", "q={x}", 200, "/api/search?q=%7Bx%7D"},
      {"/api/search", "q=a|b", 200, "/api/search?q=a%7Cb"},
      {"/api/search", "q=a^b", 200, "/api/search?q=a%5Eb"},
      {"/api/search", "q=a\\b", 200, "/api/search?q=a\\b"},
      {"/api/search", "q=%2e%2e/..\\x&r=1+2", 200, "/api/search?q=%2e%2e/..\\x&r=1+2"},
      {"/api/x\\y", std::nullopt, 200, "/api/x/y"},
      {"/api/x/z/../y", std::nullopt, 200, "/api/x/y"},
      // Out of /api/.
      {"/api/../admin", std::nullopt, 400, ""},
      {"/api/%2e%2e/admin", std::nullopt, 400, ""},
      {"/api/..", std::nullopt, 400, ""},
      {"/api/x/..%2f..%2fadmin", std::nullopt, 400, ""},
      {"/api/%2e%2e%5cadmin", std::nullopt, 400, ""},
      // Admin consoles as servers commonly fold them.
      {"/api/admin;jsessionid=1", std::nullopt, 403, ""},
      {"/api/admin%3bx/users", std::nullopt, 403, ""},
      {"/api/admin./users", std::nullopt, 403, ""},
      {"/api/org-admin%00", std::nullopt, 403, ""},
      {"/api/admin%20/users", std::nullopt, 403, ""},
      {"/api/admin%09", std::nullopt, 403, ""},
      {"/api/%5cadmin", std::nullopt, 403, ""},
      {"/api/x/..%2fadmin", std::nullopt, 403, ""},
      {"/api/x/..%252Fadmin", std::nullopt, 403, ""},
      {"/api/admin ", std::nullopt, 403, ""},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    const Reply reply = route(Request{.method = "GET", .path = c.path, .query = c.query});
    const std::string label = c.path + "?" + c.query.value_or("");
    EXPECT_EQ(reply.status, c.status) << label << ": " << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "bad path") << label;
    } else if (c.status == 403) {
      EXPECT_EQ(reply.body, admin) << label;
    }
    const auto seen = service.requests(Endpoint::api);
    if (c.reached.empty()) {
      EXPECT_TRUE(seen.empty()) << label;
    } else {
      ASSERT_EQ(seen.size(), 1u) << label;
      EXPECT_EQ(seen[0].target, c.reached) << label;
    }
    // Every reply, the refusals included, carries nosniff and the sandbox policy.
    EXPECT_EQ(header_of(reply, "x-content-type-options"), "nosniff") << label;
    EXPECT_EQ(header_of(reply, "content-security-policy"), "sandbox") << label;
  }
}

// A reply header with a control byte other than tab never reaches the page; the page
// protections are the proxy's own, whatever the service says.
TEST_F(ProxyTest, RepliesLoseHeadersWithControlBytesAndGainThePageProtections) {
  // Header values with control bytes other than tab are dropped, while UTF-8 bytes pass. The
  // service's own nosniff value is replaced, and its policy is kept next to the proxy's sandbox.
  service.set_reply("GET", "/api/page",
                    FakeReply{200,
                              {{"content-type", "text/html"},
                               {"x-tab", "a\tb"},
                               {"x-high", "caf\xc3\xa9"},
                               {"x-soh",
                                "a\x01"
                                "b"},
                               {"x-esc", "\x1b[31m"},
                               {"x-del", "a\x7f"},
                               {"x-cr", "a\rb"},
                               {"x-content-type-options", "sniff-away"},
                               {"content-security-policy", "default-src 'self'"}},
                              "<script>alert(1)</script>"});
  const Reply reply = route(Request{.method = "GET", .path = "/api/page"});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(header_of(reply, "x-tab"), "a\tb");
  EXPECT_EQ(header_of(reply, "x-high"), "caf\xc3\xa9");
  for (std::string_view dropped : {"x-soh", "x-esc", "x-del", "x-cr"}) {
    EXPECT_EQ(header_of(reply, dropped), "(none)") << dropped;
  }
  std::vector<std::string> options;
  std::vector<std::string> policies;
  // Every occurrence is collected case-insensitively, so a duplicate or a leftover service value
  // would show.
  for (const auto& [name, value] : reply.headers) {
    if (ascii_iequals(name, "x-content-type-options")) options.push_back(value);
    if (ascii_iequals(name, "content-security-policy")) policies.push_back(value);
  }
  EXPECT_EQ(options, std::vector<std::string>{"nosniff"});
  // The service's own policy may stay: every policy given is enforced.
  EXPECT_EQ(policies, (std::vector<std::string>{"default-src 'self'", "sandbox"}));
}

// A port nobody serves makes the transport fail: the reply is 502 with the error text, and no
// observer hears of it.
TEST_F(ProxyTest, AnUnreachableServiceIs502AndTellsNoObserver) {
  serve_nothing();
  LogCapture log;
  Recorder recorder(t.app, log);
  const Reply reply = route(Request{.method = "GET", .path = "/api/me", .query = "secret=1"});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(reply.body.starts_with(kProxyUnreachable)) << reply.body;
  const std::string error = reply.body.substr(kProxyUnreachable.size());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(recorder.seen().empty());

  const auto lines = log.messages();
  // There are two lines: the request line ends in "failed after N ms", and the warning gives the
  // path and the error. The query (secret=1) appears in neither.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("INFO orvanta_desktop_lib: GET /api/me -> failed after "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];
  EXPECT_EQ(lines[1], "WARN orvanta_desktop_lib::proxy: /api/me: " + error);
}

TEST_F(ProxyTest, AMissingClientIsATransportFailure) {
  // With no API client at all, the request fails like an unreachable service, and its error text
  // is "no HTTP client".
  t.app.upstream.api_client.reset();
  const Reply reply = route(Request{.method = "GET", .path = "/api/me"});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, std::string(kProxyUnreachable) + "no HTTP client");
}

}  // namespace
}  // namespace orvanta::testing
