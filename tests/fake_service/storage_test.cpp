// The object-storage fake over real TLS: presigned PUT and GET, byte ranges, S3 XML errors,
// scripted faults, and objects read from a storage root.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_service/fake_service.h"
#include "fake_service/test_client.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

// The bucket that most tests store into and presign for; one test uses another bucket to show that
// any bucket host is served.
constexpr std::string_view kBucket = "orvanta-us1";

// Each test gets a fresh temporary directory and a FakeService whose state lives in it, so objects
// and request logs never carry over from one test to the next.
class StorageTest : public ::testing::Test {
 protected:
  ClientReply put(const std::string& url, std::string body, HeaderList headers = {}) {
    return fetch(
        service,
        {.method = "PUT", .url = url, .headers = std::move(headers), .body = std::move(body)});
  }
  ClientReply get(const std::string& url, HeaderList headers = {}) {
    return fetch(service, {.url = url, .headers = std::move(headers)});
  }

  TempDir dir;
  // Declared after dir because members are built in declaration order, so the directory exists
  // before the service is given its path.
  FakeService service{FakeServiceOptions{.state_dir = dir.path()}};
};

// Returns the text between the first <Code> and the first </Code>, where 6 is the length of
// "<Code>". For "<Error><Code>NoSuchKey</Code>", start is 7, so substr(13, end - 13) gives
// "NoSuchKey". If either tag is missing it returns "(no code)", so a body that is not XML fails
// the equality check with a readable value.
std::string xml_code(const std::string& body) {
  auto start = body.find("<Code>");
  auto end = body.find("</Code>");
  if (start == std::string::npos || end == std::string::npos) return "(no code)";
  return body.substr(start + 6, end - start - 6);
}

// Returns n characters cycling through 0 to 9, so each byte shows its offset mod 10; digits(12) is
// "012345678901". A cut body can then be compared against an exact prefix.
std::string digits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + i % 10);
  return out;
}

// The key holds a space, so the path encoding in the presigned URL must agree with what the
// service checks, or the PUT is refused.
TEST_F(StorageTest, PresignedPutThenRangedGets) {
  const std::string bytes = "0123456789";
  ClientReply stored = put(service.presign("PUT", kBucket, "up/a b.bin"), bytes,
                           {{"content-type", "application/pdf"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(stored.header("etag").has_value());
  ASSERT_TRUE(service.object(kBucket, "up/a b.bin").has_value());
  EXPECT_EQ(service.object(kBucket, "up/a b.bin")->bytes, bytes);

  struct Case {
    std::string range;  // empty: no range header
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, bytes, ""},
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=4-400", 206, "456789", "bytes 4-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
  };
  // The bucket goes in the host for one style and in the path for the other, and both must give
  // the same answers.
  for (auto style : {UrlStyle::virtual_host, UrlStyle::path}) {
    const std::string url = service.presign("GET", kBucket, "up/a b.bin", style);
    for (const auto& c : cases) {
      HeaderList headers;
      if (!c.range.empty()) headers.emplace_back("range", c.range);
      ClientReply reply = get(url, headers);
      EXPECT_EQ(reply.status, c.status) << c.range << " " << url;
      EXPECT_EQ(reply.header("content-range").value_or(""), c.content_range) << c.range;
      // A 416 carries an XML error document instead of object bytes, so only its code is checked.
      if (c.status == 416) {
        EXPECT_EQ(xml_code(reply.body), "InvalidRange");
      } else {
        EXPECT_EQ(reply.body, c.body) << c.range;
        // The content-type given at PUT comes back on every successful GET, ranged or whole.
        EXPECT_EQ(reply.header("content-type"), "application/pdf");
      }
    }
  }
}

TEST_F(StorageTest, RefusalsAreS3XmlErrors) {
  service.put_object(kBucket, "k", "secret bytes");
  const std::string good = service.presign("GET", kBucket, "k");
  std::string tampered = good;
  // Changes the last character of the URL, which is the end of the signature value. A '0' becomes
  // '1' and anything else becomes '0', so the value always differs.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // Drops the signature but keeps the other X-Amz-* parameters, which S3 reports as malformed
  // query authorization rather than as no authentication.
  const std::string unsigned_url = good.substr(0, good.find("&X-Amz-Signature"));
  // In the "another key" case, the two URLs share everything before the key, so the offset just
  // after "/k" in good is where "other" (5 characters) starts in the second URL. Replacing it with
  // "k" sends that URL's signature for key "k".
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    int status;
    std::string code;
  } cases[] = {
      {"tampered signature", "GET", tampered, 403, "SignatureDoesNotMatch"},
      {"no signature", "GET", unsigned_url, 400, "AuthorizationQueryParametersError"},
      {"no authentication", "GET", good.substr(0, good.find('?')), 403, "AccessDenied"},
      {"signed for GET, sent as PUT", "PUT", good, 403, "SignatureDoesNotMatch"},
      {"signed for another key", "GET",
       service.presign("GET", kBucket, "other").replace(good.find("/k?") + 1, 5, "k"), 403,
       "SignatureDoesNotMatch"},
      {"missing object", "GET", service.presign("GET", kBucket, "nothing"), 404, "NoSuchKey"},
      {"other method", "DELETE", service.presign("DELETE", kBucket, "k"), 405, "MethodNotAllowed"},
  };
  for (const auto& c : cases) {
    ClientReply reply = fetch(service, {.method = c.method, .url = c.url});
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("content-type"), "application/xml") << c.name;
    EXPECT_EQ(xml_code(reply.body), c.code) << c.name << ": " << reply.body;
    // No refusal may leak the object's bytes in its error body.
    EXPECT_EQ(reply.body.find("secret bytes"), std::string::npos) << c.name;
  }
  // No refusal changed the object, not even the PUT sent with a GET signature.
  EXPECT_EQ(service.object(kBucket, "k")->bytes, "secret bytes");
}

// A raw request to the storage host of url: its target, the host header, then the given head
// lines and body bytes.
std::string raw_request(std::string_view method, const std::string& url, std::string_view lines,
                        std::string_view body = {}) {
  const std::size_t host_at = url.find("://") + 3;
  const std::size_t path_at = url.find('/', host_at);
  return std::string(method) + " " + url.substr(path_at) +
         " HTTP/1.1\r\nHost: " + url.substr(host_at, path_at - host_at) + "\r\n" +
         std::string(lines) + "\r\n" + std::string(body);
}

// Each link and request case answers as S3 documents it, with S3's XML error.
TEST_F(StorageTest, LinksAndRequestsAnswerAsS3Does) {
  // Ten bytes, so each range case reads directly as offsets.
  service.put_object(kBucket, "obj", "0123456789");
  // Shortens the idle limit from its 20 s start so that the "idle body" case, which sends 3 of 10
  // declared bytes, times out quickly.
  service.set_storage_idle_limit(std::chrono::milliseconds(300));
  const std::string get_url = service.presign("GET", kBucket, "obj");
  const std::string put_url = service.presign("PUT", kBucket, "new");
  // This link signs x-amz-meta-trace with the value t1. A request must then send that header with
  // exactly that value, though the case of the name may differ, as the "X-Amz-Meta-Trace" case
  // shows.
  const std::string meta_url = service.presign(
      "PUT", kBucket, "meta", PresignOptions{.signed_headers = {{"x-amz-meta-trace", "t1"}}});
  std::string tampered_path = get_url;
  // Replaces the 4 characters "/obj" with "/obk", so the path no longer matches the signed one.
  tampered_path.replace(tampered_path.find("/obj?"), 4, "/obk");
  std::string tampered_query = get_url;
  // 18 is the length of "X-Amz-Expires=3600". Changing any signed query parameter must break the
  // signature.
  tampered_query.replace(tampered_query.find("X-Amz-Expires=3600"), 18, "X-Amz-Expires=3601");
  const Presigner stranger;  // another account's credentials

  // An empty message skips the message check. A case with no code checks its body only when one is
  // given.
  struct Case {
    std::string name;
    ClientRequest request;
    int status;
    std::string code;  // empty: no error
    std::string message = {};
    std::string body = {};
  } cases[] = {
      {"good link", {.url = get_url}, 200, "", "", "0123456789"},
      {"tampered path", {.url = tampered_path}, 403, "SignatureDoesNotMatch"},
      {"tampered query", {.url = tampered_query}, 403, "SignatureDoesNotMatch"},
      {"wrong method",
       {.method = "PUT", .url = get_url, .body = "x"},
       403,
       "SignatureDoesNotMatch"},
      {"another account",
       {.url = stranger.presign("GET", kBucket, "obj")},
       403,
       "InvalidAccessKeyId"},
      {"unsigned x-amz header",
       {.method = "PUT", .url = put_url, .headers = {{"x-amz-meta-trace", "t1"}}, .body = "x"},
       403,
       "AccessDenied",
       "There were headers present in the request which were not signed"},
      {"signed x-amz header",
       {.method = "PUT", .url = meta_url, .headers = {{"X-Amz-Meta-Trace", "t1"}}, .body = "m"},
       200,
       ""},
      {"signed x-amz header, other value",
       {.method = "PUT", .url = meta_url, .headers = {{"x-amz-meta-trace", "t2"}}, .body = "m"},
       403,
       "SignatureDoesNotMatch"},
      {"no length",
       {.method = "PUT", .url = put_url, .raw = raw_request("PUT", put_url, "")},
       411,
       "MissingContentLength"},
      {"chunked",
       {.method = "PUT",
        .url = put_url,
        .raw =
            raw_request("PUT", put_url, "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n\r\n")},
       501,
       "NotImplemented"},
      {"idle body",
       {.method = "PUT",
        .url = put_url,
        .raw = raw_request("PUT", put_url, "Content-Length: 10\r\n", "012")},
       400,
       "RequestTimeout"},
      {"suffix range", {.url = get_url, .headers = {{"range", "bytes=-3"}}}, 206, "", "", "789"},
      {"range past the end",
       {.url = get_url, .headers = {{"range", "bytes=10-"}}},
       416,
       "InvalidRange"},
  };
  for (const auto& c : cases) {
    const ClientReply reply = fetch(service, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.code.empty()) {
      if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body) << c.name;
      }
      continue;
    }
    EXPECT_EQ(reply.header("content-type"), "application/xml") << c.name;
    EXPECT_EQ(xml_code(reply.body), c.code) << c.name << ": " << reply.body;
    if (!c.message.empty()) {
      EXPECT_NE(reply.body.find("<Message>" + c.message + "</Message>"), std::string::npos)
          << c.name << ": " << reply.body;
    }
  }
  // The "new" key received only refused PUTs (unsigned header, no length, chunked, idle body), and
  // none of them stored anything.
  EXPECT_FALSE(service.object(kBucket, "new")) << "no refused PUT stored anything";
  EXPECT_EQ(service.object(kBucket, "meta")->bytes, "m");
  // The table checks only the bodies of successful cases, so the content-range headers of the two
  // range cases are checked here.
  const ClientReply suffix = fetch(service, {.url = get_url, .headers = {{"range", "bytes=-3"}}});
  EXPECT_EQ(suffix.header("content-range"), "bytes 7-9/10");
  const ClientReply past = fetch(service, {.url = get_url, .headers = {{"range", "bytes=10-"}}});
  EXPECT_EQ(past.header("content-range"), "bytes */10");
}

// A PUT whose body never ends stores nothing, and the object it would replace stays.
TEST_F(StorageTest, ACutPutLeavesNoObjectAndNoPart) {
  service.put_object(kBucket, "kept", "old bytes");
  // Cuts once over an existing object and once for a key that does not exist yet.
  for (const std::string key : {"kept", "fresh"}) {
    const std::string url = service.presign("PUT", kBucket, key);
    const ClientReply cut = fetch(
        service, {.method = "PUT",
                  .url = url,
                  .raw = raw_request("PUT", url, "Content-Length: 100\r\n", "only part of it"),
                  .hang_up = true});
    EXPECT_EQ(cut.error, "hung up");
  }
  // A body that did not end is never stored, whenever it is looked at; the storage still
  // takes whole PUTs after the cut ones.
  const std::string after = service.presign("PUT", kBucket, "after");
  EXPECT_EQ(fetch(service, {.method = "PUT", .url = after, .body = "whole"}).status, 200);
  EXPECT_EQ(service.object(kBucket, "kept")->bytes, "old bytes");
  EXPECT_FALSE(service.object(kBucket, "fresh"));
}

TEST_F(StorageTest, HeadAnswersTheObjectsLengthAndDates) {
  // HEAD reports the full length in content-length while sending no body.
  service.put_object(kBucket, "h", std::string(5000, 'h'));
  const ClientReply head =
      fetch(service, {.method = "HEAD", .url = service.presign("HEAD", kBucket, "h")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5000");
  EXPECT_TRUE(head.header("etag"));
  // An HTTP date, which always ends in " GMT".
  EXPECT_TRUE(head.header("last-modified").value_or("").ends_with(" GMT"));
  EXPECT_EQ(head.body, "");
}

TEST_F(StorageTest, ExpiredLinksAre403AndNewOnesWork) {
  service.put_object(kBucket, "k", "x");
  const std::string old_url = service.presign("GET", kBucket, "k");
  // Links presigned before this call stop working, and links presigned after it work, as the last
  // check shows.
  service.expire_presigned_urls();
  ClientReply expired = get(old_url);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("Request has expired"), std::string::npos) << expired.body;
  EXPECT_EQ(get(service.presign("GET", kBucket, "k")).status, 200);
}

TEST_F(StorageTest, ScriptedCutClosesAfterTheGivenBytesOnce) {
  // Ten thousand bytes whose values follow their offsets, so a short body is checked as an exact
  // prefix.
  const std::string bytes = digits(10'000);
  service.put_object(kBucket, "frag/0", bytes);
  // cut_after 1000 with times 1: the first GET sends 1000 body bytes and closes. The fault is then
  // used up, so the resumed request is served whole.
  service.fault_storage("frag/0", Fault{.cut_after = 1000, .times = 1}, "GET");
  const std::string url = service.presign("GET", kBucket, "frag/0");

  ClientReply cut = get(url);
  EXPECT_EQ(cut.status, 200);
  // The head still states the full 10000 bytes, which is how the client can tell that the body
  // came up short.
  EXPECT_EQ(cut.header("content-length"), "10000");
  EXPECT_EQ(cut.body, bytes.substr(0, 1000));
  EXPECT_NE(cut.error, "");

  // Resuming at byte 1000 returns the remaining 9000 bytes as a 206.
  ClientReply resumed = get(url, {{"range", "bytes=1000-"}});
  EXPECT_EQ(resumed.error, "");
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.body, bytes.substr(1000));
}

TEST_F(StorageTest, ScriptedStatusAndIgnoredRange) {
  service.put_object(kBucket, "frag/1", "abcdef");
  const std::string url = service.presign("GET", kBucket, "frag/1");
  service.fault_storage("frag/1", Fault{.status = 500, .s3_code = "InternalError", .times = 1});
  ClientReply failed = get(url);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(xml_code(failed.body), "InternalError");

  // The 500 fault was used up by the GET above, since this GET succeeds. With ignore_range, a
  // ranged request gets the whole object as 200 with no content-range.
  service.fault_storage("frag/1", Fault{.ignore_range = true});
  ClientReply whole = get(url, {{"range", "bytes=3-"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdef");
  EXPECT_FALSE(whole.header("content-range").has_value());
}

TEST_F(StorageTest, AnyBucketHostUnderTheStorageDomainIsServed) {
  service.put_object("orvanta-eu2", "x/y", "hello");
  std::string url = service.presign("GET", "orvanta-eu2", "x/y");
  ClientReply reply = get(url);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  // Exactly one storage request was logged. The bucket is in the host header and the target holds
  // only the key and the signed query, as in virtual-host style.
  auto logged = service.requests(Endpoint::storage);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("host"), "orvanta-eu2.s3.us-east-1.amazonaws.com");
  EXPECT_TRUE(logged[0].target.starts_with("/x/y?"));
  EXPECT_NE(logged[0].target.find("X-Amz-Signature="), std::string::npos);
}

// A benchmark's uploads land in a real server's root folder; the fake reads them from there,
// and never a file outside it.
TEST(StorageRoot, ObjectsNotHeldAreReadFromTheRootOnly) {
  TempDir dir;
  write_file(dir / "root/ingest/f1/0", "sealed bytes");
  write_file(dir / "root/shadowed", "on disk");
  write_file(dir / "secret", "outside the root");
  // The storage root is separate from the state directory.
  FakeService service{FakeServiceOptions{.state_dir = dir / "state", .storage_root = dir / "root"}};
  // The same key exists in memory and on disk; the held object wins.
  service.put_object(kBucket, "shadowed", "in memory");

  // Only plain relative keys that name a file resolve. A missing file, a folder, "..", ".", an
  // empty segment, a leading slash and the empty key all give nothing.
  const struct {
    std::string key;
    std::optional<std::string> bytes;
  } cases[] = {
      {"ingest/f1/0", "sealed bytes"}, {"shadowed", "in memory"},
      {"ingest/f1/1", std::nullopt},   {"ingest", std::nullopt},  // a folder
      {"../secret", std::nullopt},     {"ingest/../../secret", std::nullopt},
      {"./ingest/f1/0", std::nullopt}, {"ingest//f1/0", std::nullopt},
      {"/ingest/f1/0", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<StoredObject> got = service.object(kBucket, c.key);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.key;
    if (!got) continue;
    EXPECT_EQ(got->bytes, *c.bytes) << c.key;
    EXPECT_EQ(got->size, c.bytes->size()) << c.key;
    // Objects read from disk carry a size and sha256 computed from their bytes, just as held
    // objects do.
    EXPECT_EQ(got->sha256, sha256_of(*c.bytes)) << c.key;
  }
  ClientReply served = fetch(service, {.url = service.presign("GET", kBucket, "ingest/f1/0")});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "sealed bytes");
}

}  // namespace
}  // namespace orvanta::testing
