// The /__s3 storage proxy through route_request against the TLS storage fake: ranged GETs,
// PUT bodies, storage's own refusals, the route's refusals and an unreachable store.
#include "proxy/storage_proxy.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "fakes/log_capture.h"
#include "fakes/service_fixture.h"
#include "fakes/test_bytes.h"

namespace orvanta::testing {
namespace {

constexpr std::string_view kProxyBucket = "orvanta-us1";

class StorageProxyTest : public ProxyTest {
 protected:
  Reply s3(std::string method, const std::string& url, Headers headers = {},
           std::string body = {}) {
    return route(Request{.method = std::move(method),
                         .path = "/__s3",
                         .query = "u=" + encode_component(url),
                         .headers = std::move(headers),
                         .body = WipedString(std::string_view(body))});
  }
};

// Runs the same ranged GET once in each URL style. Only Range may reach storage; the page's cookie
// and bearer token must not. Only the listed headers may come back.
TEST_F(StorageProxyTest, RangedGetsCarryOnlyTheForwardedHeadersBothWays) {
  // The capture starts before any request, so it sees everything this test logs, and the last
  // check can insist that nothing was logged.
  LogCapture log;
  // The object body is ten bytes, "0123456789", so a range's offsets can be read straight off the
  // text.
  service.put_object(kProxyBucket, "frag/0", "0123456789", "application/octet-stream");
  for (UrlStyle style : {UrlStyle::virtual_host, UrlStyle::path}) {
    // Requests are cleared for each style, so the count of one storage request below belongs to
    // that style alone.
    service.clear_requests();
    const Reply reply =
        s3("GET", service.presign("GET", kProxyBucket, "frag/0", style),
           {{"Range", "bytes=2-5"}, {"Cookie", "sid=page"}, {"Authorization", "Bearer t"}});
    // The range bytes=2-5 is inclusive. It selects offsets 2 to 5 of the ten bytes, which is
    // "2345", and the Content-Range states the total as 10.
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "2345");
    EXPECT_EQ(header_of(reply, "content-range"), "bytes 2-5/10");
    EXPECT_EQ(header_of(reply, "accept-ranges"), "bytes");
    EXPECT_EQ(header_of(reply, "content-type"), "application/octet-stream");
    // Storage's returned headers, and the proxy's own page protections.
    const std::set<std::string> returned = {
        "content-type",  "content-range",    "accept-ranges",          "etag",
        "last-modified", "x-amz-request-id", "x-content-type-options", "content-security-policy"};
    // Names are lower-cased before the lookup, so the check holds however the proxy capitalises
    // them. Any extra header fails with its own name printed.
    for (const auto& [name, value] : reply.headers) {
      EXPECT_TRUE(returned.contains(ascii_lower(name))) << name;
    }

    // Exactly one request must reach storage per style, so the proxy must not retry or send a
    // probe first.
    const auto seen = service.requests(Endpoint::storage);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("range"), "bytes=2-5");
    // Besides the page's cookie and bearer token, storage must not see the proxy's own client
    // header either.
    for (std::string_view dropped : {"cookie", "authorization", "x-orvanta-client"}) {
      EXPECT_FALSE(seen[0].header(dropped).has_value()) << dropped;
    }
  }
  EXPECT_TRUE(log.lines().empty());  // a request that went through is not logged
}

// Storage refuses a presigned request with an x-amz-* header its link does not sign: such a
// header is never sent, and the page is told why; one the link signs goes through.
TEST_F(StorageProxyTest, AmzHeadersGoOnlyWhenTheLinkSignsThem) {
  // The link's signature covers x-amz-meta-trace with the value t1. It is reused below to show
  // that signing one x-amz header does not admit another.
  const std::string signing = service.presign(
      "PUT", kProxyBucket, "meta", PresignOptions{.signed_headers = {{"x-amz-meta-trace", "t1"}}});
  // The header is sent in mixed case but looked up in lower case at storage, so matching against
  // the signed list ignores case.
  const Reply stored = s3("PUT", signing, {{"X-Amz-Meta-Trace", "t1"}}, "m");
  EXPECT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(service.requests(Endpoint::storage).size(), 1u);
  EXPECT_EQ(service.requests(Endpoint::storage)[0].header("x-amz-meta-trace"), "t1");

  service.clear_requests();
  // The first link signs no x-amz header, and the second signs only trace. Both must refuse
  // x-amz-meta-other before anything is sent.
  for (const std::string& url : {service.presign("PUT", kProxyBucket, "plain"), signing}) {
    const Reply refused = s3("PUT", url, {{"x-amz-meta-other", "o"}}, "p");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              "the storage link does not sign the x-amz-meta-other header: send the request "
              "without it, or ask for a link that signs it");
    EXPECT_EQ(header_of(refused, "content-type"), "text/plain; charset=utf-8");
  }
  // The requests were cleared before the loop, so an empty list means both refusals came from the
  // proxy itself.
  EXPECT_TRUE(service.requests(Endpoint::storage).empty());
  // The unsigned PUT never ran, so no object was created under that key.
  EXPECT_FALSE(service.object(kProxyBucket, "plain"));
}

// What a page reads of an object without its bytes: a HEAD's length, tag and date, and a
// part's range.
TEST_F(StorageProxyTest, HeadAndRangeRepliesCarryLengthTagAndDate) {
  // 20 * 1024 * 1024 = 20971520 bytes, large enough that the HEAD length and the suffix range
  // offsets are far from small numbers.
  const std::string bytes(20 * 1024 * 1024, 'o');
  service.put_object(kProxyBucket, "big", bytes, "application/octet-stream");
  const Reply head = s3("HEAD", service.presign("HEAD", kProxyBucket, "big"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD reply has an empty body, but it must still report the full length.
  EXPECT_EQ(header_of(head, "content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(header_of(head, "etag"), service.object(kProxyBucket, "big")->etag);
  EXPECT_TRUE(header_of(head, "last-modified").ends_with(" GMT"))
      << header_of(head, "last-modified");

  // bytes=-100 is a suffix range, meaning the last 100 bytes. For 20971520 bytes that is offsets
  // 20971420 to 20971519, which Content-Range then shows.
  const Reply part =
      s3("GET", service.presign("GET", kProxyBucket, "big"), {{"Range", "bytes=-100"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(bytes.size() - 100));
  EXPECT_EQ(header_of(part, "content-range"), "bytes 20971420-20971519/20971520");
  // The part carries the same etag and date as the HEAD, so a page can tell that both replies
  // describe one version of the object.
  EXPECT_EQ(header_of(part, "etag"), header_of(head, "etag"));
  EXPECT_EQ(header_of(part, "last-modified"), header_of(head, "last-modified"));
}

TEST_F(StorageProxyTest, PutSendsThePageBodyWhole) {
  // 2 * 1024 * 1024 + 3 = 2097155 bytes. The stored bytes must match exactly, so a lost, repeated
  // or truncated piece of the body fails the test.
  const std::string bytes(2 * 1024 * 1024 + 3, 'x');
  // The key contains a space. The presigned link carries it encoded, and the object must be stored
  // under the plain key "up/a b.bin".
  const Reply reply = s3("PUT", service.presign("PUT", kProxyBucket, "up/a b.bin"),
                         {{"Content-Type", "application/pdf"}}, bytes);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // header_of yields "(none)" for a missing header, so this only requires that storage's etag came
  // back.
  EXPECT_NE(header_of(reply, "etag"), "(none)");
  const auto stored = service.object(kProxyBucket, "up/a b.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes, bytes);
}

TEST_F(StorageProxyTest, StorageRefusalsPassThroughWithTheirBodies) {
  service.put_object(kProxyBucket, "frag/0", "0123456789");
  const std::string url = service.presign("GET", kProxyBucket, "frag/0");
  // Expiring the link after presigning keeps its signature valid but stale, so storage, not the
  // proxy, is what refuses it.
  service.expire_presigned_urls();
  const Reply reply = s3("GET", url);
  EXPECT_EQ(reply.status, 403);
  // Storage's XML error, with its own content type and message, is passed through rather than
  // replaced by the proxy's plain-text refusals.
  EXPECT_EQ(header_of(reply, "content-type"), "application/xml");
  EXPECT_NE(reply.body.find("Request has expired"), std::string::npos) << reply.body;
}

TEST_F(StorageProxyTest, TheRouteRefusesInOrderWithoutAskingStorage) {
  // This link is well formed, but its object was never stored. That does not matter here, because
  // no case may reach storage.
  const std::string good = service.presign("GET", kProxyBucket, "frag/0");
  // This URL has a signature parameter but is not a storage host, so only the URL check can refuse
  // it.
  const std::string bad = "https://example.com/frag/0?X-Amz-Signature=x";
  struct Case {
    std::string method;
    std::optional<std::string> query;
    int status;
    std::string body;
  };
  // The last POST row gets 403 rather than 405, so the URL is checked before the method. "U="
  // counts as missing, so the parameter name is case-sensitive.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 400, "missing u"},
      {"GET", "v=1&U=" + encode_component(good), 400, "missing u"},
      {"GET", "u=" + encode_component(bad), 403, "only presigned S3 URLs are allowed"},
      {"GET", "u=" + good, 403, "only presigned S3 URLs are allowed"},  // not encoded: '&' splits
      {"POST", "u=" + encode_component(good), 405, "method not allowed"},
      {"DELETE", "u=" + encode_component(good), 405, "method not allowed"},
      {"POST", "u=" + encode_component(bad), 403, "only presigned S3 URLs are allowed"},
  };
  for (const Case& c : cases) {
    // Calls route directly rather than through s3(), so the query can be absent or built by hand
    // without encoding.
    const Reply reply = route(Request{.method = c.method, .path = "/__s3", .query = c.query});
    const std::string label = c.method + " " + c.query.value_or("(no query)");
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(reply.body, c.body) << label;
    EXPECT_EQ(header_of(reply, "content-type"), "text/plain; charset=utf-8") << label;
  }
  EXPECT_TRUE(service.requests(Endpoint::storage).empty());
}

// The bucket is read from the URL as the URL rules read it (dot segments removed), and that
// very URL is what goes to storage: nothing downstream can normalise it into another bucket.
TEST_F(StorageProxyTest, TheUrlCheckedIsTheUrlSent) {
  service.put_object(kProxyBucket, "frag/0", "0123456789");
  const std::string path_style = service.presign("GET", kProxyBucket, "frag/0", UrlStyle::path);
  const std::string virtual_host = service.presign("GET", kProxyBucket, "frag/0");
  // Replaces the first match of from, and flags a URL in which the pattern was not found.
  const auto with_path = [](std::string url, std::string_view from, std::string_view to) {
    const auto at = url.find(from);
    EXPECT_NE(at, std::string::npos) << url;
    return url.replace(at, from.size(), to);
  };
  // The trailing '?' anchors the pattern to the end of the path, so only the path-style bucket
  // segment is rewritten.
  const std::string bucket_path = "/" + std::string(kProxyBucket) + "/frag/0?";
  struct Case {
    std::string url;
    int status;
  };
  // The first three rows climb out of the bucket into other-b, by a plain, a mixed-case
  // percent-encoded and a backslash dot segment, and are refused. The other three resolve back
  // inside the bucket and must be served.
  const std::vector<Case> cases = {
      {with_path(path_style, bucket_path, "/" + std::string(kProxyBucket) + "/../other-b/frag/0?"),
       403},
      {with_path(path_style, bucket_path,
                 "/" + std::string(kProxyBucket) + "/%2e%2E/other-b/frag/0?"),
       403},
      {with_path(path_style, bucket_path,
                 "/" + std::string(kProxyBucket) + "\\..\\other-b/frag/0?"),
       403},
      {with_path(path_style, bucket_path, "/other-b/../" + std::string(kProxyBucket) + "/frag/0?"),
       200},
      {with_path(path_style, "/frag/0?", "/frag/x/%2e%2e/0?"), 200},
      {with_path(virtual_host, "/frag/0?", "/frag/./x/../0?"), 200},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    const Reply reply = s3("GET", c.url);
    EXPECT_EQ(reply.status, c.status) << c.url << ": " << reply.body;
    // The page protections are checked on refused and served replies alike.
    EXPECT_EQ(header_of(reply, "x-content-type-options"), "nosniff") << c.url;
    EXPECT_EQ(header_of(reply, "content-security-policy"), "sandbox") << c.url;
    const auto seen = service.requests(Endpoint::storage);
    if (c.status == 403) {
      EXPECT_TRUE(seen.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(reply.body, "0123456789") << c.url;
    ASSERT_EQ(seen.size(), 1u) << c.url;
    // Storage must receive the path with its dot segments already removed. For a path-style URL,
    // whose host starts with "s3.", that is "/<bucket>/frag/0"; for a virtual host it is
    // "/frag/0".
    EXPECT_EQ(seen[0].target.substr(0, seen[0].target.find('?')),
              c.url.find("//s3.") != std::string::npos ? "/" + std::string(kProxyBucket) + "/frag/0"
                                                       : "/frag/0")
        << c.url;
  }
}

// A storage reply header with a control byte other than tab never reaches the page.
TEST_F(StorageProxyTest, RepliesLoseHeadersWithControlBytes) {
  service.put_object(kProxyBucket, "frag/0", "0123456789");
  // The literal is split after \x01 because a hex escape would otherwise also take the following
  // 'b'. The extra headers hold a tab, SOH, ESC and DEL.
  service.fault_storage("frag/0", Fault{.extra_headers = {{"x-amz-ok", "a\tb"},
                                                          {"x-amz-soh",
                                                           "a\x01"
                                                           "b"},
                                                          {"x-amz-esc", "\x1b[0m"},
                                                          {"x-amz-del", "\"e\x7f\""}}});
  const Reply reply = s3("GET", service.presign("GET", kProxyBucket, "frag/0"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_of(reply, "x-amz-ok"), "a\tb");
  // Only the bad headers are removed: the rest of the same reply, etag included, still reaches the
  // page.
  EXPECT_NE(header_of(reply, "etag"), "(none)");
  for (std::string_view dropped : {"x-amz-soh", "x-amz-esc", "x-amz-del"}) {
    EXPECT_EQ(header_of(reply, dropped), "(none)") << dropped;
  }
}

TEST_F(StorageProxyTest, ABrokenReplyIs502AndTheSignatureIsNeverLogged) {
  LogCapture log;
  service.put_object(kProxyBucket, "frag/0", std::string(4096, 'z'));
  // The fault breaks storage's reply partway through the 4096-byte object. The reply is cut off
  // rather than refused, so the proxy must report it as unreachable.
  service.fault_storage("frag/0", Fault{.cut_after = 100});
  const Reply reply = s3("GET", service.presign("GET", kProxyBucket, "frag/0"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with("Orvanta Desktop could not reach the server: ")) << reply.body;

  const auto lines = log.messages();
  // Exactly one message is logged, and it names only the object path, not the query string that
  // carries the signature.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN orvanta_desktop_lib::proxy: /frag/0: ")) << lines[0];
  // Every raw line is scanned, not just the messages, so no part of the presigned query leaks into
  // any log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("X-Amz"), std::string::npos) << line;
}

}  // namespace
}  // namespace orvanta::testing
