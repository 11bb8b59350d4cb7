// The fake service API over real TLS: its certificate, sign-in and the session cookie,
// listings, fixed replies and scripted faults.
#include "fake_service/fake_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "fake_service/api_service.h"
#include "fake_service/test_client.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

// Each test gets a fresh service on free ports, with its CA written into a temporary folder.
class FakeServiceTest : public ::testing::Test {
 protected:
  // Sends a GET to the API name, with the session cookie only when one is given.
  ClientReply get(const std::string& path, const std::string& cookie = {}) {
    ClientRequest request{.url = service.base_url() + path};
    if (!cookie.empty()) request.headers.emplace_back("cookie", cookie);
    return fetch(service, request);
  }
  ClientReply post(const std::string& path, std::string body, std::string type,
                   const std::string& cookie = {}) {
    // The content type is always set, because the login route picks its body parser from it.
    ClientRequest request{.method = "POST", .url = service.base_url() + path};
    request.headers.emplace_back("content-type", std::move(type));
    if (!cookie.empty()) request.headers.emplace_back("cookie", cookie);
    request.body = std::move(body);
    return fetch(service, request);
  }

  TempDir dir;
  // Members are built in declaration order, so the folder exists before the service writes ca.pem
  // into it; they are destroyed in reverse, so the service stops first.
  FakeService service{FakeServiceOptions{.state_dir = dir.path()}};
};

// "name=value" of a set-cookie header.
std::string cookie_pair(std::string_view set_cookie) {
  // With no ';' present, find gives npos and the whole header comes back.
  return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

TEST_F(FakeServiceTest, CertificateVerifiesForEveryNameItServes) {
  const std::string api_port = std::to_string(service.port());
  struct Case {
    std::string url;
    bool verifies;
  } cases[] = {
      {service.base_url() + "/api/me", true},
      {"https://127.0.0.1:" + api_port + "/api/me", true},
      {service.presign("GET", "orvanta-eu1", "frag/0"), true},
      {service.presign("GET", "orvanta-eu1", "frag/0", UrlStyle::path), true},
      {"https://other.orvanta.test:" + api_port + "/api/me", false},
      {"https://localhost:" + api_port + "/api/me", false},
  };
  for (const auto& c : cases) {
    ClientReply reply = fetch(service, {.url = c.url});
    if (c.verifies) {
      // Any HTTP status counts here, since only the handshake is under test (for example, /api/me
      // without a cookie answers 401).
      EXPECT_EQ(reply.error, "") << c.url;
      EXPECT_NE(reply.status, 0) << c.url;
    } else {
      EXPECT_EQ(reply.status, 0) << c.url;
      EXPECT_NE(reply.error.find("handshake"), std::string::npos) << c.url << ": " << reply.error;
    }
  }
  EXPECT_EQ(service.ca_file(), dir.path() / "ca.pem");
  EXPECT_NE(read_file(service.ca_file()).find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(FakeServiceTest, ConnectToEntriesNameBothPorts) {
  const std::string p = std::to_string(service.port());
  EXPECT_EQ(service.base_url(), "https://files.orvanta.test:" + p);
  EXPECT_EQ(service.connect_to(),
            (std::vector<std::string>{"files.orvanta.test:" + p + ":127.0.0.1:" + p,
                                      ":443:127.0.0.1:" + std::to_string(service.storage_port())}));
}

TEST_F(FakeServiceTest, SignInSetsTheSessionCookieThatMeHonoursUntilSignOut) {
  // Without a session cookie, /api/me refuses.
  EXPECT_EQ(get("/api/me").status, 401);

  // The identifier is upper-case with '@' sent as %40, so the login has to percent-decode it and
  // compare the address without regard to case.
  std::string form = "identifier=" + std::string("ROBIN%40orvanta.test") +
                     "&password=" + std::string(FakeService::kDefaultPassword);
  ClientReply login = post("/api/login", form, "application/x-www-form-urlencoded");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string set_cookie(login.header("set-cookie").value_or(""));
  for (const char* attribute : {"; Secure", "; HttpOnly", "; Path=/"}) {
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << set_cookie;
  }
  const std::string cookie = cookie_pair(set_cookie);
  ASSERT_TRUE(cookie.starts_with(std::string(FakeService::session_cookie_name()) + "="));

  // The session cookie comes after an unrelated one, so the service has to pick its own name out
  // of a cookie list.
  ClientReply me = get("/api/me", "theme=dark; " + cookie);
  ASSERT_EQ(me.status, 200) << me.body;
  auto body = nlohmann::json::parse(me.body);
  EXPECT_EQ(body["user"]["id"], service.default_user().id);
  EXPECT_EQ(body["user"]["email"], FakeService::kDefaultEmail);
  EXPECT_EQ(body["user"]["id"].get<std::string>().size(), 32u);

  // The logout sends the cookie obtained from the sign-in above.
  ClientReply logout = post("/api/logout", "", "application/x-www-form-urlencoded", cookie);
  EXPECT_EQ(logout.status, 200);
  std::string expired(logout.header("set-cookie").value_or(""));
  EXPECT_TRUE(expired.starts_with(std::string(FakeService::session_cookie_name()) + "=;"))
      << expired;
  EXPECT_NE(expired.find("Max-Age=0"), std::string::npos) << expired;
  // The old cookie is refused after logout, so the session is ended on the service as well as
  // expired in the browser.
  EXPECT_EQ(get("/api/me", cookie).status, 401);
}

// Each of the three encodings signs in when given the right credentials. A wrong password gets 401
// and a missing one 400, both with a JSON error body and no cookie.
TEST_F(FakeServiceTest, SignInReadsEveryBodyEncodingAndRefusesWrongPasswords) {
  const std::string email(FakeService::kDefaultEmail);
  const std::string password(FakeService::kDefaultPassword);
  // The boundary here must match the boundary= parameter in the content type of its case.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"identifier\"\r\n\r\n" + email +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + password +
      "\r\n--XyZ--\r\n";
  struct Case {
    std::string body;
    std::string type;
    int status;
  } cases[] = {
      {"identifier=" + email + "&password=" + password, "application/x-www-form-urlencoded", 200},
      {multipart, "multipart/form-data; boundary=XyZ", 200},
      {nlohmann::json{{"identifier", email}, {"password", password}}.dump(), "application/json",
       200},
      {"identifier=" + email + "&password=wrong", "application/x-www-form-urlencoded", 401},
      {"identifier=" + email, "application/x-www-form-urlencoded", 400},
  };
  for (const auto& c : cases) {
    ClientReply reply = post("/api/login", c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.type << ": " << reply.body;
    EXPECT_EQ(reply.header("set-cookie").has_value(), c.status == 200) << c.type;
    if (c.status != 200) {
      EXPECT_TRUE(nlohmann::json::parse(reply.body).contains("error"));
    }
  }
}

TEST_F(FakeServiceTest, TreeListsTheSignedInPersonsFolders) {
  // The session is issued directly, without a login request.
  const std::string cookie = service.issue_session(service.default_user().id);
  const std::string reports = service.add_folder("", "Reports");
  const std::string q1 = service.add_folder(reports, "Q1");
  service.add_file(reports, "summary.pdf", 1234, "application/pdf");
  // The empty id gets a fresh one, and the folder made for that account must not show up in the
  // default user's listing.
  FakeUser other = service.add_user({{}, "kim@orvanta.test", "pw", "Kim Other"});
  service.add_folder("", "Not mine", other.id);

  ClientReply top = get("/api/tree?folder=", cookie);
  ASSERT_EQ(top.status, 200);
  auto top_body = nlohmann::json::parse(top.body);
  ASSERT_EQ(top_body["children"].size(), 1u);
  EXPECT_EQ(top_body["children"][0]["id"], reports);
  EXPECT_EQ(top_body["folder"]["id"], "");

  ClientReply inside = get("/api/tree?folder=" + reports, cookie);
  ASSERT_EQ(inside.status, 200);
  auto body = nlohmann::json::parse(inside.body);
  EXPECT_EQ(body["folder"]["id"], reports);
  // The two breadcrumbs are the top level and then Reports.
  ASSERT_EQ(body["breadcrumbs"].size(), 2u);
  EXPECT_EQ(body["breadcrumbs"][1]["name"], "Reports");
  ASSERT_EQ(body["children"].size(), 2u);
  // Q1 was added before summary.pdf, but folders are listed first either way.
  EXPECT_EQ(body["children"][0]["id"], q1);  // folders first
  EXPECT_EQ(body["children"][1]["name"], "summary.pdf");
  EXPECT_EQ(body["children"][1]["size"], 1234);

  EXPECT_EQ(get("/api/tree?folder=fld_missing", cookie).status, 404);
  // The same folder asked for without a cookie is refused rather than listed.
  EXPECT_EQ(get("/api/tree?folder=" + reports).status, 401);
}

TEST_F(FakeServiceTest, FixedRepliesComeFirstAndUnknownPathsAre404) {
  // The fixed reply comes before the built-in /api/me route, with its status, headers and body as
  // given.
  service.set_reply("GET", "/api/me",
                    FakeReply{503, {{"retry-after", "7"}}, R"({"detail":"maintenance"})"});
  ClientReply me = get("/api/me");
  EXPECT_EQ(me.status, 503);
  EXPECT_EQ(me.header("retry-after"), "7");
  EXPECT_EQ(me.body, R"({"detail":"maintenance"})");
  service.clear_reply("GET", "/api/me");
  EXPECT_EQ(get("/api/me").status, 401);

  EXPECT_EQ(get("/api/nothing-here").status, 404);
  // /api/me exists only for GET, so a POST gets 405, not 404.
  EXPECT_EQ(post("/api/me", "", "application/json").status, 405);
}

TEST_F(FakeServiceTest, RequestLogKeepsMethodTargetHeadersAndSmallBodies) {
  // The credentials are wrong, but the request is logged whatever it gets back.
  post("/api/login", "identifier=x&password=y", "application/x-www-form-urlencoded");
  auto logged = service.requests(Endpoint::api, "/api/login");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].target, "/api/login");
  EXPECT_EQ(logged[0].header("content-type"), "application/x-www-form-urlencoded");
  // 23 is the byte length of "identifier=x&password=y".
  EXPECT_EQ(logged[0].body_size, 23u);
  EXPECT_EQ(logged[0].body, "identifier=x&password=y");
}

TEST_F(FakeServiceTest, ScriptedStatusHitsOnlyAsOftenAsAsked) {
  // times = 2 spends the fault over two matching requests; the third reaches the normal route.
  service.fault_api("/api/me", Fault{.status = 502, .times = 2});
  EXPECT_EQ(get("/api/me").status, 502);
  EXPECT_EQ(get("/api/me").status, 502);
  EXPECT_EQ(get("/api/me").status, 401);
}

// The service is held through a unique_ptr so that the test can destroy it while a request is
// still held.
TEST(FakeServiceStall, AStalledRequestGetsNoAnswerUntilTheServiceStops) {
  TempDir dir;
  auto service = std::make_unique<FakeService>(FakeServiceOptions{.state_dir = dir.path()});
  service->fault_api("/api/me", Fault{.stall = true});
  // The endpoints are copied into a value, so the fetching thread reads nothing from the service
  // object that reset() destroys.
  const FakeEndpoints where{service->host(), service->port(), service->storage_port(),
                            service->ca_file()};
  auto reply = std::async(std::launch::async, [&] {
    return fetch(where,
                 {.url = "https://files.orvanta.test/api/me", .timeout = std::chrono::seconds(30)});
  });
  // Waiting until the request has been read makes sure the stall is in place before the checks
  // below.
  ASSERT_TRUE(service->wait_for_requests(Endpoint::api, "/api/me", 1));
  EXPECT_TRUE(service->requests()[0].stalled);
  // A zero wait_for that reports timeout shows that no reply has come yet.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  service.reset();  // closes the held connection
  ClientReply r = reply.get();
  // After shutdown the client sees a transport error, not an HTTP status.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
}

}  // namespace
}  // namespace orvanta::testing

namespace orvanta::testing {
namespace {

// RFC 6238's SHA-1 vectors (key "12345678901234567890"), cut to six digits.
TEST(FakeTotp, MatchesTheReferenceVectors) {
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::pair<std::int64_t, const char*> cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& [when, code] : cases) EXPECT_EQ(totp_for(key, when), code) << when;
  // A key that is not valid base32 gives an empty code.
  EXPECT_EQ(totp_for("not base32!", 59), "");
}

}  // namespace
}  // namespace orvanta::testing
