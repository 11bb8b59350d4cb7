/*
 * Table tests for the checks the proxy relies on. is_presigned_s3_url gates /__s3 on scheme, port,
 * user info, host shape, bucket name prefix and the signature parameter. is_admin_path and
 * stays_under_api judge API paths after repeated percent-decoding, removal of path parameters and
 * removal of dot segments. A last test checks the header lists for each direction of API and
 * storage traffic. Each row pairs an input with its expected answer and prints the input when it
 * fails.
 */
#include "proxy/url_checks.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(IsPresignedS3Url, Table) {
  // Both signing parameters are appended to most rows, so a row differs only in the part it tests.
  const std::string sig = "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=abc123";
  // Host and bucket match without regard to case. Port 443 may be written out but 444 may not. The
  // signature parameter name is matched after percent-decoding but is case-sensitive. After the
  // "s3" label, only a region, "dualstack" or "accelerate" may follow, and "us-east" without its
  // number is not a region.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com/obj/1" + sig, true},  // virtual host
      {"https://orvanta-eu.s3.amazonaws.com/obj" + sig, true},
      {"https://s3.eu-west-1.amazonaws.com/orvanta-eu/obj" + sig, true},  // path style
      {"https://s3-eu-west-1.amazonaws.com/Orvanta-EU/obj" + sig, true},  // "s3-" label, any case
      {"https://ORVANTA-EU.S3.EU-WEST-1.AMAZONAWS.COM/obj" + sig, true},  // upper-case host
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com:443/obj" + sig, true},  // 443 written out
      {"https://orvanta.data.s3.amazonaws.com/obj" + sig, false},         // bucket "orvanta.data"
      {"https://orvanta-a.b.s3.amazonaws.com/obj" + sig, true},           // dotted bucket
      {"http://orvanta-eu.s3.eu-west-1.amazonaws.com/obj" + sig, false},  // http
      {"https://user@orvanta-eu.s3.eu-west-1.amazonaws.com/obj" + sig, false},  // user info
      {"https://u:p@orvanta-eu.s3.eu-west-1.amazonaws.com/obj" + sig, false},
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com:444/obj" + sig, false},  // port 444
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com.evil.example/obj" + sig,
       false},  // outside the suffix
      {"https://orvanta-eu.s3.evilamazonaws.com/obj" + sig, false},
      {"https://amazonaws.com/obj" + sig, false},
      {"https://orvanta_eu.s3.eu-west-1.amazonaws.com/obj" + sig, false},  // underscore
      {"https://orvanta-eu.storage.amazonaws.com/obj" + sig, false},       // no "s3" label
      {"https://orvanta-eu.s3x.amazonaws.com/obj" + sig, false},
      {"https://.orvanta-eu.s3.amazonaws.com/obj" + sig, false},  // empty labels
      {"https://other..orvanta-eu.s3.amazonaws.com/obj" + sig, false},
      {"https://orvanta-eu.s3..amazonaws.com/obj" + sig, false},
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com/obj?X-Amz-Algorithm=x",
       false},  // no signature
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com/obj?x-amz-signature=abc",
       false},  // lower-case name
      {"https://orvanta-eu.s3.eu-west-1.amazonaws.com/obj?X%2DAmz%2DSignature=abc",
       true},                                                            // decoded name
      {"https://other-eu.s3.eu-west-1.amazonaws.com/obj" + sig, false},  // bucket without prefix
      {"https://s3.eu-west-1.amazonaws.com/other/obj" + sig, false},
      {"https://s3.eu-west-1.amazonaws.com/" + sig, false},  // path style, no bucket
      {"not a url", false},
      // The bucket is read after dot segments are removed, as the URL is sent.
      {"https://s3.us-east-1.amazonaws.com/orvanta-b/../other-b/k" + sig, false},
      {"https://s3.us-east-1.amazonaws.com/orvanta-b/%2e%2E/other-b/k" + sig, false},
      {"https://s3.us-east-1.amazonaws.com/orvanta-b\\..\\other-b/k" + sig, false},
      {"https://s3.us-east-1.amazonaws.com/other-b/../orvanta-b/k" + sig, true},
      // Storage endpoints only: no empty label, and after the "s3" label only a region,
      // "dualstack" or "accelerate".
      {"https://s3-x-1234567890.us-west-2.elb.amazonaws.com/orvanta-b/k" + sig, false},
      {"https://orvanta-b..s3.us-east-1.amazonaws.com/k" + sig, false},
      {"https://.s3.us-east-1.amazonaws.com/orvanta-b/k" + sig, false},
      {"https://s3..amazonaws.com/orvanta-b/k" + sig, false},
      {"https://orvanta-b.s3.evil.amazonaws.com/k" + sig, false},
      {"https://orvanta-b.s3.us-east-1.x.amazonaws.com/k" + sig, false},
      {"https://orvanta-b.s3.us-east.amazonaws.com/k" + sig, false},
      {"https://orvanta-b.s3.dualstack.us-east-1.amazonaws.com/k" + sig, true},
      {"https://orvanta-b.s3-accelerate.amazonaws.com/k" + sig, true},
      {"https://orvanta-b.s3-accelerate.dualstack.amazonaws.com/k" + sig, true},
      {"https://orvanta-b.s3.accelerate.amazonaws.com/k" + sig, true},
      {"https://s3.dualstack.eu-west-1.amazonaws.com/orvanta-b/k" + sig, true},
      {"https://orvanta-b.s3.us-gov-west-1.amazonaws.com/k" + sig, true},
      {"https://s3-fips.us-east-1.amazonaws.com/orvanta-b/k" + sig, true},
      {"https://s3-external-1.amazonaws.com/orvanta-b/k" + sig, true},
  };
  // Only whether a value comes back is checked, not what that value holds.
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_presigned_s3_url(url).has_value(), ok) << url;
}

TEST(IsAdminPath, Table) {
  // %2561 needs two decoding rounds and %252561 needs three, and both count. %25252561 needs four,
  // which is more than the check decodes, so that row is false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/admin", true},
      {"/api/admin/users", true},
      {"/api/Admin/users", true},
      {"/api/%2561dmin", true},
      {"/api/%252561dmin", true},     // three rounds
      {"/api/%25252561dmin", false},  // four: not decoded fully
      {"/api//org-admin/x", true},
      {"/api/ORG-ADMIN/x", true},
      {"/api/org-admin", true},
      {"/api/adminx", false},
      {"/api/administrators", false},
      {"/api/tree", false},
      {"/api/%zz", false},
      // Spellings that servers commonly fold into the same path.
      {"/api/admin;jsessionid=x", true},
      {"/api/admin%3b/users", true},
      {"/api/admin.", true},
      {"/api/org-admin../x", true},
      {"/api/admin%00", true},
      {"/api/admin%20", true},
      {"/api/%09admin", true},
      {"/api/%5cadmin", true},
      {"/api\\admin", true},
      {"/api/x/..%2fadmin", true},
      {"/api/x/..%252fadmin", true},
      {"/api/x/..%5cadmin", true},
      {"/api/x/%2e%2e/admin", true},
      {"/api/admin.x", false},
      {"/api/x;admin", false},
  };
  for (const auto& [path, admin] : cases) EXPECT_EQ(is_admin_path(path), admin) << path;
}

TEST(StaysUnderApi, Table) {
  // "/api" with no trailing slash is outside the tree. Every false row below leaves /api once it
  // is decoded and its dot segments are removed, and "..;x" counts as ".." once its parameter is
  // dropped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/", true},
      {"/api/tree", true},
      {"/api/x/../y", true},
      {"/api", false},
      {"/admin", false},
      {"/api/..%2fadmin", false},
      {"/api/x/..%2f..%2fa", false},
      {"/api/%2e%2e%5cadmin", false},
      {"/api/..;x/admin", false},
  };
  for (const auto& [path, under] : cases) EXPECT_EQ(stays_under_api(path), under) << path;
}

TEST(ProxyHeaders, Lists) {
  // Names are given in mixed case, so each list matches case-insensitively. Authorization is kept
  // for the API but never forwarded to storage.
  EXPECT_TRUE(api_request_header_dropped("Cookie"));
  EXPECT_TRUE(api_request_header_dropped("sec-fetch-dest"));
  EXPECT_FALSE(api_request_header_dropped("content-type"));
  EXPECT_FALSE(api_request_header_dropped("authorization"));
  EXPECT_TRUE(api_reply_header_dropped("Set-Cookie"));
  EXPECT_TRUE(api_reply_header_dropped("alt-svc"));
  EXPECT_FALSE(api_reply_header_dropped("location"));
  EXPECT_TRUE(storage_request_header_forwarded("Range"));
  EXPECT_TRUE(storage_request_header_forwarded("x-amz-meta-name"));
  EXPECT_FALSE(storage_request_header_forwarded("cookie"));
  EXPECT_FALSE(storage_request_header_forwarded("authorization"));
  EXPECT_TRUE(storage_reply_header_returned("Content-Range"));
  EXPECT_TRUE(storage_reply_header_returned("x-amz-request-id"));
  EXPECT_FALSE(storage_reply_header_returned("set-cookie"));
}

}  // namespace
}  // namespace orvanta
