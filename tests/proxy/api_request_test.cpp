// api_request, the session cookies of the API client and the warm-up, against the fake service
// over real TLS.
#include "proxy/api_request.h"

#include <gtest/gtest.h>

#include <regex>

#include "fakes/log_capture.h"
#include "fakes/service_fixture.h"

namespace orvanta::testing {
namespace {

// Builds the request through api_request, adds the body and any extra headers, and awaits the
// upstream's API client. A refused path returns its error without sending anything.
class ApiRequestTest : public LoopbackTest {
 protected:
  Result<http::Response> call(std::string_view method, std::string_view path, http::Body body = {},
                              Headers headers = {}) {
    Result<http::Request> request = api_request(up, method, path);
    if (!request) return fail(request.error());
    request->body = std::move(body);
    for (auto& h : headers) request->headers.push_back(std::move(h));
    return await(up.api_client->send(std::move(*request)));
  }
  // The Cookie header the shared jar would attach for url, or nullopt when no stored cookie
  // matches it.
  std::optional<std::string> cookies_for(const std::string& url) {
    auto header = up.cookie_jar->cookie_header(*parse_url(url));
    return header ? std::optional<std::string>(header->view()) : std::nullopt;
  }

  // Copied from the loopback fixture, so the jar it holds is the one the calls fill.
  Upstream up = upstream();
};

// Each target names another host, scheme or port, or hides an authority behind slashes,
// backslashes or userinfo, and each is refused as "bad path". The port-1 https URL differs from
// the service only by port, and the http one only by scheme.
TEST_F(ApiRequestTest, RefusesTargetsOnAnotherOrigin) {
  const std::string port = std::to_string(service.port());
  for (const std::string& path : std::vector<std::string>{
           "//evil.example/x", "https://evil.example/x", "/\\evil.example/x", "\\\\evil.example/x",
           "https://files.orvanta.test:1/api/me", "http://files.orvanta.test:" + port + "/api/me",
           "//user@evil.example/api/me"}) {
    Result<http::Request> request = api_request(up, "GET", path);
    ASSERT_FALSE(request) << path;
    EXPECT_EQ(request.error(), "bad path") << path;
  }
  // A target that fails to parse as a URL gets "invalid URL" instead. None of these reach the
  // service, as the last check shows.
  EXPECT_EQ(api_request(up, "GET", "//a b/api/me").error(), "invalid URL");
  // A path is read by the URL rules: what a browser would escape is escaped.
  EXPECT_EQ(api_request(up, "GET", "/api/a b").value().url, service.base_url() + "/api/a%20b");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiRequestTest, SendsThePathUnderTheBaseWithTheClientHeader) {
  // Dot segments are resolved before the join, so /api/../api/tree becomes /api/tree, still under
  // the base.
  Result<http::Request> request = api_request(up, "GET", "/api/../api/tree?folder=x");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, service.base_url() + "/api/tree?folder=x");
  // The engine's own calls give up on a connection that stalls for 300 s.
  ASSERT_TRUE(request->low_speed);
  EXPECT_EQ(request->low_speed->bytes_per_second, 1u);
  EXPECT_EQ(request->low_speed->window, std::chrono::seconds(300));

  // The service log shows the target as sent, with the client and user-agent headers added by the
  // engine.
  ASSERT_TRUE(call("GET", "/api/tree?folder=x"));
  const auto logged = service.requests(Endpoint::api);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/tree?folder=x");
  EXPECT_EQ(logged[0].header("x-orvanta-client"), "desktop/1.0.3 (macos)");
  EXPECT_EQ(logged[0].header("user-agent"), "OrvantaDesktop/1.0.3 (macos)");
}

// The service's cookies go into the shared store and come back from it: set by the sign-in
// reply (Secure, Path=/), narrowed by Path, removed by Max-Age=0 on sign-out.
TEST_F(ApiRequestTest, SessionCookiesFollowTheServiceReplies) {
  const std::string base = service.base_url();
  const std::string form =
      "identifier=robin%40orvanta.test&password=" + std::string(FakeService::kDefaultPassword);
  // Signs in with a form post to get the session cookie.
  Result<http::Response> login = call("POST", "/api/login", WipedString(std::string_view(form)),
                                      {{"content-type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(login) << login.error();
  ASSERT_EQ(login->status, 200) << login->body;
  // The session cookie goes to the store only, never into the reply's header list.
  EXPECT_FALSE(find_header(login->headers, "set-cookie"));
  const std::string session = cookies_for(base).value_or("");
  ASSERT_TRUE(session.starts_with(std::string(FakeService::session_cookie_name()) + "="));
  // A session without ';' means the jar holds exactly one cookie for the base.
  ASSERT_EQ(session.find(';'), std::string::npos);
  EXPECT_EQ(cookies_for("http://files.orvanta.test:" + std::to_string(service.port()) + "/"),
            std::nullopt);  // Secure

  // One reply sets three cookies. view is narrowed to /api/files, and hint is set and then expired
  // by Max-Age=0 within the same reply, so the base still gets the session alone.
  service.set_reply("GET", "/api/prefs",
                    FakeReply{200,
                              {{"set-cookie", "view=grid; Path=/api/files"},
                               {"set-cookie", "hint=1; Path=/; Secure"},
                               {"set-cookie", "hint=; Max-Age=0; Path=/"}},
                              "{}"});
  ASSERT_TRUE(call("GET", "/api/prefs"));
  EXPECT_EQ(cookies_for(base), session);
  // Under /api/files the narrower cookie joins. It is listed first, since cookies with longer
  // paths come first in the header.
  EXPECT_EQ(cookies_for(base + "/api/files/x"), "view=grid; " + session);

  Result<http::Response> me = call("GET", "/api/me");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 200);
  // The request carries the jar's cookie exactly.
  EXPECT_EQ(service.requests(Endpoint::api, "/api/me").back().header("cookie"), session);

  // Logout's Max-Age=0 empties the jar, so the next /api/me is sent with no cookie header and is
  // refused with 401.
  ASSERT_TRUE(call("POST", "/api/logout", WipedString()));
  EXPECT_EQ(cookies_for(base), std::nullopt);
  me = call("GET", "/api/me");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->status, 401);
  EXPECT_EQ(service.requests(Endpoint::api, "/api/me").back().header("cookie"), std::nullopt);
}

TEST_F(ApiRequestTest, WarmUpLogsTheConnection) {
  LogCapture log;
  // The warm-up is a single HEAD without the client header; it logs the protocol and time when the
  // connection is ready.
  await(warm_up_server(up));
  const auto logged = service.requests(Endpoint::api);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "HEAD");
  EXPECT_EQ(logged[0].header("x-orvanta-client"), std::nullopt);

  // The copy differs only in its base, a loopback port that isn't served, so this warm-up fails.
  Upstream nowhere = up;
  nowhere.base = *parse_url("https://127.0.0.1:1");
  await(warm_up_server(nowhere));

  const auto messages = log.messages();
  // Each warm-up writes exactly one line, success or failure.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      messages[0],
      std::regex(
          R"(INFO orvanta_desktop_lib::proxy: server connection ready \(HTTP/1\.1\) in \d+ ms)")))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with(
      "INFO orvanta_desktop_lib::proxy: server warm-up failed: Failed to connect to 127.0.0.1"))
      << messages[1];
}

}  // namespace
}  // namespace orvanta::testing
