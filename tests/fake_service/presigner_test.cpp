// The fake's SigV4 signer against Amazon's published query-string example, and the checks of
// a link's parameters on the fake's clock.
#include <gtest/gtest.h>

#include <string>

#include "fake_service/presigner.h"

namespace orvanta::testing {
namespace {

constexpr std::string_view kExampleKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kExampleHost = "examplebucket.s3.amazonaws.com";
constexpr std::string_view kExampleQuery =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256"
    "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
    "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host";
constexpr std::string_view kExampleSignature =
    "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

TEST(SigV4, AmazonsPresignedGetExample) {
  const SigV4Parts parts = sigv4_query_signature(kExampleSecret, "GET", "/test.txt", kExampleQuery,
                                                 {{"Host", std::string(kExampleHost)}}, "host",
                                                 "20130524T000000Z", "us-east-1");
  EXPECT_EQ(parts.canonical_request,
            "GET\n/test.txt\n" + std::string(kExampleQuery) +
                "\nhost:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(parts.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(parts.signature, kExampleSignature);
}

// The example link checks out on a clock inside its day, and reads as expired or not yet
// valid outside it; a parameter changed or reordered-and-changed fails the signature.
TEST(SigV4, TheExampleLinkOnTheFakesClock) {
  Presigner signer{std::string(kExampleKey), std::string(kExampleSecret)};
  const std::int64_t signed_at = *parse_amz_date("20130524T000000Z");
  const HeaderList host = {{"host", std::string(kExampleHost)}};
  const std::string query =
      std::string(kExampleQuery) + "&X-Amz-Signature=" + std::string(kExampleSignature);
  struct Case {
    std::string name;
    std::int64_t now;
    std::string method;
    std::string path;
    std::string query;
    std::string code;  // empty: accepted
    std::string message;
  } cases[] = {
      {"signed just now", signed_at, "GET", "/test.txt", query, "", ""},
      {"on its last second", signed_at + 86400, "GET", "/test.txt", query, "", ""},
      {"one second later", signed_at + 86401, "GET", "/test.txt", query, "AccessDenied",
       "Request has expired"},
      {"an hour too early", signed_at - 3600, "GET", "/test.txt", query, "AccessDenied",
       "Request is not valid yet"},
      {"another key", signed_at, "GET", "/test.txt2", query, "SignatureDoesNotMatch", ""},
      {"the key written %-encoded", signed_at, "GET", "/test%2Etxt", query, "", ""},
      {"another method", signed_at, "PUT", "/test.txt", query, "SignatureDoesNotMatch", ""},
      {"a longer life", signed_at, "GET", "/test.txt",
       std::string(query).replace(query.find("86400"), 5, "86401"), "SignatureDoesNotMatch", ""},
      {"an added parameter", signed_at, "GET", "/test.txt", query + "&versionId=1",
       "SignatureDoesNotMatch", ""},
      {"a week and a second", signed_at, "GET", "/test.txt",
       std::string(query).replace(query.find("86400"), 5, "604801"),
       "AuthorizationQueryParametersError", ""},
      {"another region", signed_at, "GET", "/test.txt",
       std::string(query).replace(query.find("us-east-1"), 9, "eu-west-1"),
       "AuthorizationQueryParametersError", ""},
      {"another algorithm", signed_at, "GET", "/test.txt",
       std::string(query).replace(query.find("SHA256"), 6, "SHA512"),
       "AuthorizationQueryParametersError", ""},
      {"another access key", signed_at, "GET", "/test.txt",
       std::string(query).replace(query.find("EXAMPLE"), 7, "EXAMPLX"), "InvalidAccessKeyId", ""},
      {"no signature", signed_at, "GET", "/test.txt", std::string(kExampleQuery),
       "AuthorizationQueryParametersError", ""},
      {"no authentication", signed_at, "GET", "/test.txt", "", "AccessDenied", "Access Denied"},
  };
  for (const auto& c : cases) {
    signer.move_clock_to(c.now);
    const auto refusal = signer.check(c.method, c.path, c.query, host);
    if (c.code.empty()) {
      EXPECT_FALSE(refusal) << c.name << ": " << refusal->code << " " << refusal->message;
      continue;
    }
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->code, c.code) << c.name << ": " << refusal->message;
    if (!c.message.empty()) {
      EXPECT_EQ(refusal->message, c.message) << c.name;
    }
  }
  signer.move_clock_to(signed_at);
  EXPECT_TRUE(signer.check("GET", "/test.txt", query, {{"host", "otherbucket.s3.amazonaws.com"}}))
      << "a link is bound to its host";
  EXPECT_FALSE(signer.check("GET", "/test.txt", query,
                            {{"host", std::string(kExampleHost)}, {"range", "bytes=0-9"}}))
      << "an unsigned header that is not x-amz-* changes nothing";
  const auto unsigned_amz = signer.check(
      "GET", "/test.txt", query, {{"host", std::string(kExampleHost)}, {"X-Amz-Meta-A", "1"}});
  ASSERT_TRUE(unsigned_amz);
  EXPECT_EQ(unsigned_amz->message,
            "There were headers present in the request which were not signed");
}

TEST(SigV4, AmzDatesReadBackOrNotAtAll) {
  EXPECT_EQ(parse_amz_date("19700101T000000Z"), 0);
  EXPECT_EQ(amz_date_of(1369353600), "20130524T000000Z");
  EXPECT_EQ(parse_amz_date(amz_date_of(1'800'000'000)), 1'800'000'000);
  for (std::string_view bad : {"20130524T000000", "20130532T000000Z", "20130230T000000Z",
                               "2013-05-24T00:00:00Z", "20130524t000000Z", ""}) {
    EXPECT_FALSE(parse_amz_date(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta::testing
