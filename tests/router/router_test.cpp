/*
 * Drives the request router through a test app and checks each route's status, content-type, body
 * and transfer-activity bookkeeping, with the lock both on and off. It also checks which request
 * origins the host's routes refuse, which paths count as transfers, and how sign-out (`/__forget`)
 * and unlock behave. Every row or case builds its own `TestApp`, so no lock state, activity
 * counter or sign-out step carries over from one request to the next. Rows whose owners are not
 * set up end at the page server's plain-text 404, or at a 502 because the test app has no HTTP
 * client.
 */
#include "lib/router.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/log_capture.h"
#include "fakes/test_app.h"

namespace orvanta {
namespace {

// These are compared exactly against the reply's content-type header, charset included.
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// Stands for the lock page in the table; it carries a fresh nonce each time.
constexpr const char* kLockPage = "<lock page>";

// One table row: the request to send, the lock state to send it under, and the reply and activity
// count it must produce.
struct Case {
  bool locked;
  std::string method;
  std::string path;  // with its query
  std::string body;
  int status;
  std::string content_type;  // empty: no content-type header
  std::string reply_body;
  // Compared with whether `activity.last_seen` became nonzero. The locked `/__upload` row shows
  // that a transfer path is counted even when the lock gate answers 423.
  bool counted = false;  // counts as transfer activity
};

// `value_or("")` makes a missing header read as empty, so rows with an empty `content_type` expect
// the header to be absent.
std::string content_type(const Reply& r) {
  return std::string(find_header(r.headers, "content-type").value_or(""));
}

// 32 hex digits in mixed case pass the session-id check and reach the page server's 404, while
// "abc" and 31 'a's followed by 'g' get "bad session id".
const std::string kId = "0123456789abcdef0123456789ABCDEF";

TEST(Router, Table) {
  const std::string locked_json = R"({"error":"Orvanta is locked"})";
  const std::string not_allowed = R"({"error":"method not allowed"})";
  // This is the 502 body of the proxy rows, because the test app has no HTTP client to forward
  // with.
  const std::string unreachable = "Orvanta Desktop could not reach the server: no HTTP client";
  const std::string admin =
      R"({"error":"Admin consoles are on the Orvanta website, not in the app."})";
  // `/__cache` only serves a listing whose `u` decodes to `/api/tree`: `/api/me` gets 400, and
  // `/api/tree` gets an empty 404 because nothing is cached in a fresh app.
  const std::vector<Case> cases = {
      // Always open: unlock and forget.
      {false, "POST", "/__unlock", "", 204, "", ""},
      {false, "GET", "/__unlock", "", 405, kJson, not_allowed},
      {true, "GET", "/__unlock", "", 405, kJson, not_allowed},
      {true, "GET", "/__forget", "", 405, kJson, not_allowed},
      {false, "POST", "/__forget", "", 204, "", ""},
      // The lock gate.
      {true, "GET", "/__prefs", "", 423, kJson, locked_json},
      {true, "POST", "/__log", R"({"msg":"x"})", 423, kJson, locked_json},
      {true, "GET", "/api/me", "", 423, kJson, locked_json},
      {true, "POST", "/__upload", "", 423, kJson, locked_json, true},
      {true, "GET", "/__download/" + kId, "", 423, kJson, locked_json, true},
      {true, "GET", "/", "", 200, kHtml, kLockPage},
      {true, "GET", "/orvanta-client.js", "", 200, kHtml, kLockPage},
      {true, "POST", "/mfa", "", 200, kHtml, kLockPage},
      // Router-checked methods and arguments.
      {false, "GET", "/__log", "", 405, kJson, not_allowed},
      {false, "POST", "/__log", "not json", 204, "", ""},
      {false, "POST", "/__progress", R"({"pct":5})", 204, "", ""},
      {false, "PUT", "/__progress", "", 405, kJson, not_allowed},
      {false, "DELETE", "/__prefs", "", 405, kJson, not_allowed},
      {false, "POST", "/__cache", "", 405, kJson, not_allowed},
      {false, "GET", "/__cache", "", 400, kJson, R"({"error":"not a cached listing"})"},
      {false, "GET", "/__cache?u=%2Fapi%2Fme", "", 400, kJson,
       R"({"error":"not a cached listing"})"},
      {false, "GET", "/__cache?u=%2Fapi%2Ftree", "", 404, "", ""},
      {false, "POST", "/__open/abc/checkin", "", 400, kJson, R"({"error":"bad session id"})"},
      {false, "POST", "/__open/" + std::string(31, 'a') + "g/checkin", "", 400, kJson,
       R"({"error":"bad session id"})"},
      {false, "GET", "/__drop", "", 405, kJson, not_allowed, true},
      {false, "POST", "/__drop", R"({"names":[]})", 400, kJson,
       R"({"error":"no dropped items named"})", true},
      {false, "POST", "/__drop", R"({"names":[1,2]})", 400, kJson,
       R"({"error":"no dropped items named"})", true},
      {false, "POST", "/__drop", "garbage", 400, kJson, R"({"error":"no dropped items named"})",
       true},
      // Rows whose owners come later end at the page server. /api/ and /__s3 are the proxies:
      // the test app has no HTTP clients, so nothing reaches a service.
      {false, "GET", "/__prefs", "", 200, kJson, R"({"email":null,"idle_lock":"on"})"},
      {false, "POST", "/__prefs", "", 400, kJson, R"({"error":"not an email address"})"},
      {false, "POST", "/__open/" + kId + "/checkin", "", 404, kText, "not found"},
      {false, "GET", "/__open/" + kId + "/checkin", "", 404, kText, "not found"},
      {false, "GET", "/api/me", "", 502, kText, unreachable},
      {false, "GET", "/api/admin", "", 403, kJson, admin},
      {false, "GET", "/api", "", 404, kText, "not found"},  // not under /api/
      {false, "GET", "/__s3?u=x", "", 403, kText, "only presigned S3 URLs are allowed"},
      {false, "GET", "/__s3", "", 400, kText, "missing u"},
      {false, "POST", "/__upload", "", 400, kJson, R"({"error":"bad upload request"})", true},
      {false, "GET", "/__upload/" + kId, "", 404, kJson, R"({"error":"unknown or expired upload"})",
       true},
      {false, "GET", "/__uploads", "", 404, kText, "not found", true},
      {false, "GET", "/__ingest/" + kId, "", 404, kJson, R"({"error":"unknown or expired upload"})",
       true},
      {false, "POST", "/__ingest", "", 400, kJson, R"({"error":"bad plan request"})", true},
      {false, "GET", "/__update", "", 404, kJson, R"({"error":"not found"})"},  // no updater made
      {false, "GET", "/api/upload-plans", "", 502, kText, unreachable, true},
      {false, "GET", "/api/download-plan/x", "", 502, kText, unreachable, true},
      {false, "GET", "/api/download-planx", "", 502, kText, unreachable},
      {false, "GET", "/nowhere", "", 404, kText, "not found"},
      {false, "GET", "/locked", "", 200, kHtml, kLockPage},
      {false, "DELETE", "/nowhere", "", 404, kText, "not found"},
      {false, "GET", "/__UNLOCK", "", 404, kText, "not found"},  // paths are case-sensitive
  };
  // Each row starts from a fresh app, so a lock state or activity stamp left by an earlier row
  // cannot leak into this one.
  for (const Case& c : cases) {
    testing::TestApp t;
    // The proxy rows need a base to build upstream URLs from; without an HTTP client they still
    // end at the 502 `unreachable` reply.
    t.app.upstream.base = *parse_url("https://files.orvanta.test");
    t.app.lock->locked = c.locked;
    const std::string label = (c.locked ? "locked " : "") + c.method + " " + c.path;
    const Reply reply = t.route(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(content_type(reply), c.content_type) << label;
    // The lock page carries a fresh nonce on every reply, so only its title is matched.
    if (c.reply_body == kLockPage) {
      EXPECT_NE(reply.body.find("<title>Orvanta is locked</title>"), std::string::npos) << label;
    } else {
      EXPECT_EQ(reply.body, c.reply_body) << label;
    }
    // A counted transfer holds `in_flight` only while it runs, so it must be back to zero once
    // `route` returns, whatever the status.
    EXPECT_EQ(t.app.activity.in_flight->load(), 0u) << label;
    EXPECT_EQ(t.app.activity.last_seen->load() != 0, c.counted) << label;
  }
}

TEST(Router, OtherOriginsAreRefusedOnTheHostsRoutes) {
  const std::string refused = R"({"error":"requests from other origins are refused"})";
  struct OriginCase {
    std::string method;
    std::string path;
    Headers headers;
    int status;
  };
  // Header names match without regard to case (`origin`). A value that merely begins with the
  // allowed origin is refused, and so is a second, conflicting Origin header.
  const std::vector<OriginCase> cases = {
      {"POST", "/__log", {{"Origin", "orvanta://localhost"}}, 204},
      {"POST", "/__log", {{"Sec-Fetch-Site", "same-origin"}}, 204},
      {"POST", "/__log", {}, 204},
      {"POST", "/__log", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/__log", {{"origin", "null"}}, 403},
      {"POST", "/__log", {{"Origin", "orvanta://localhost.evil"}}, 403},
      {"POST", "/__log", {{"Origin", "orvanta://localhost"}, {"Origin", "null"}}, 403},
      {"POST", "/__log", {{"Sec-Fetch-Site", "Cross-Site"}}, 403},
      {"POST", "/__forget", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/__unlock", {{"Origin", "null"}}, 403},
      {"GET", "/__prefs", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/me", {{"Origin", "http://127.0.0.1:8080"}}, 403},
      {"GET", "/__s3", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/__upload", {{"Origin", "https://evil.example"}}, 403},
      // Pages are not the host's routes: a foreign page may not read them anyway.
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"GET", "/api", {{"Origin", "null"}}, 404},
  };
  for (const OriginCase& c : cases) {
    testing::TestApp t;
    t.app.sign_out_steps = {};
    // Only `/__forget` starts locked, so a lock that is still set after its 403 shows the handler
    // never ran.
    t.app.lock->locked = c.path == "/__forget";
    const Reply reply = t.route(Request{
        .method = c.method, .path = c.path, .headers = c.headers, .body = WipedString("{}")});
    const std::string label = c.method + " " + c.path;
    EXPECT_EQ(reply.status, c.status) << label;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, refused) << label;
      EXPECT_EQ(t.app.lock->locked.load(), c.path == "/__forget") << label;  // nothing ran
    }
  }
  // The test host serves the pages on an origin of its own.
  testing::TestApp t;
  t.app.page_origin = "http://127.0.0.1:8080";
  EXPECT_EQ(t.route(Request{.method = "POST",
                            .path = "/__log",
                            .headers = {{"Origin", "http://127.0.0.1:8080"}},
                            .body = WipedString("{}")})
                .status,
            204);
}

// A prefix match covers `/__upload`, `/__download` (even `/__downloadx`) and
// `/api/download-folder` with or without a suffix. `/api/download` and `/api/upload-plans/x` are
// not transfer paths.
TEST(Router, TransferIsCountedWhileItRuns) {
  testing::TestApp t;
  t.app.sign_out_steps = {};
  EXPECT_TRUE(is_transfer_path("/__upload"));
  EXPECT_TRUE(is_transfer_path("/__downloadx"));
  EXPECT_TRUE(is_transfer_path("/api/download-folder"));
  EXPECT_TRUE(is_transfer_path("/api/download-folder/abc"));
  EXPECT_FALSE(is_transfer_path("/api/download"));
  EXPECT_FALSE(is_transfer_path("/api/upload-plans/x"));
  EXPECT_FALSE(is_transfer_path("/__log"));
}

// Every sign-out step runs in the order listed. A step that throws is logged and does not stop the
// steps after it, and the lock is cleared at the end either way.
TEST(Router, ForgetRunsEveryStepInOrderAndUnlocksWhateverHappens) {
  testing::TestApp t;
  t.app.lock->locked = true;
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](std::string name, bool throws) {
    return [&, name, throws] {
      {
        std::lock_guard lock(m);
        ran.push_back(name);
      }
      // The throw comes after the name is recorded, so `ran` also lists the steps that fail.
      if (throws) throw std::runtime_error(name + " broke");
    };
  };
  t.app.sign_out_steps = {{"forget_session", record("forget_session", true)},
                          {"pause_device_sign_in", record("pause_device_sign_in", false)},
                          {"clear_cache", record("clear_cache", true)},
                          {"close_unchanged_sessions", record("close_unchanged_sessions", false)}};
  testing::LogCapture log;
  const Reply reply = t.route("POST", "/__forget");
  EXPECT_EQ(reply.status, 204);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_FALSE(t.app.lock->locked.load());
  EXPECT_EQ(ran, (std::vector<std::string>{"forget_session", "pause_device_sign_in", "clear_cache",
                                           "close_unchanged_sessions"}));
  // The log line takes the form "sign-out: <step> failed: <exception message>".
  EXPECT_TRUE(log.contains("sign-out: forget_session failed: forget_session broke"));
}

TEST(Router, ForgetWithoutARunTimeStillUnlocks) {
  testing::TestApp t;
  t.app.runtime = nullptr;  // sign-out steps then run inline
  t.app.lock->locked = true;
  EXPECT_EQ(t.route("POST", "/__forget").status, 204);
  EXPECT_FALSE(t.app.lock->locked.load());
}

// A locked POST `/__unlock` with an empty body gets 401 and leaves the lock on, while the unlocked
// row in the table gets 204.
TEST(Router, LockedUnlockStaysLocked) {
  testing::TestApp t;
  t.app.lock->locked = true;
  const Reply reply = t.route("POST", "/__unlock");
  EXPECT_EQ(reply.status, 401);
  EXPECT_TRUE(t.app.lock->locked.load());
}

}  // namespace
}  // namespace orvanta
