/*
 * Table checks of the helpers that read service and storage replies: the refusal text in a JSON
 * error body, the total and start of a Content-Range value, the resume Range header, and the code
 * in an S3 XML error body. Each row prints its input when it fails.
 */
#include <gtest/gtest.h>

#include "http/object_storage.h"
#include "http/service_api.h"

namespace orvanta::http {
namespace {

TEST(ServiceApi, RefusalText) {
  // A string "error" wins over "detail"; an "error" that is not a string falls through to
  // "detail"; an array, HTML or an empty body gives no text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"error":"That name is taken."})", "That name is taken."},
      {R"({"detail":"Too many tries."})", "Too many tries."},
      {R"({"error":"first","detail":"second"})", "first"},
      {R"({"error":42,"detail":"used"})", "used"},
      {R"(["error"])", std::nullopt},
      {"<html>502</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(refusal_text(body), text) << body;
}

TEST(ObjectStorage, ContentRangeTotal) {
  // Any total that cannot be read gives 0: "*", trailing junk, no digits, a control byte, or 23
  // digits, above the largest 64-bit value. A tab after "bytes" is still accepted.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"bytes 1000-1999/2000", 2000},
      {"bytes */2000", 2000},
      {"bytes 0-9/*", 0},
      {"bytes 0-9/10x", 0},
      {"bytes 0-9/", 0},
      {"bytes 0-9/99999999999999999999999", 0},
      {"bytes 0-9/\x01"
       "10",
       0},
      {"bytes\t0-9/10", 10},
  };
  for (const auto& [value, total] : cases) EXPECT_EQ(content_range_total(value), total) << value;
  EXPECT_EQ(range_from(1000), "bytes=1000-");
}

TEST(ObjectStorage, ContentRangeStart) {
  // Only a "bytes" value with a numeric first position has a start; a "*" range, a missing or
  // non-digit start, or another unit has none.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 1000-1999/2000", 1000}, {"bytes 0-9/10", 0},
      {"bytes */2000", std::nullopt}, {"bytes -9/10", std::nullopt},
      {"bytes x-9/10", std::nullopt}, {"items 0-9/10", std::nullopt},
  };
  for (const auto& [value, start] : cases) EXPECT_EQ(content_range_start(value), start) << value;
}

TEST(ObjectStorage, S3ErrorCode) {
  const std::string doc =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired"
      "</Message></Error>";
  // A code must be closed, non-empty, free of spaces and at most 64 characters: 64 A's pass, 65
  // fail.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {doc, "AccessDenied"},
      {"<Code>Request Timeout</Code>", std::nullopt},
      {"<Code></Code>", std::nullopt},
      {"<Code>" + std::string(65, 'A') + "</Code>", std::nullopt},
      {"<Code>" + std::string(64, 'A') + "</Code>", std::string(64, 'A')},
      {"<Code>InternalError", std::nullopt},
      {"no document", std::nullopt},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(s3_error_code(body), code) << body;
  EXPECT_TRUE(is_retried_s3_code("IncompleteBody"));
  EXPECT_FALSE(is_retried_s3_code("AccessDenied"));
}

}  // namespace
}  // namespace orvanta::http
