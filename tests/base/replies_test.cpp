/*
 * Checks the reply builders and the small request helpers: each builder's exact status, headers
 * and body bytes; JSON errors with escaping and invalid UTF-8; body_json falling back to an empty
 * object; query_u reading the first u parameter; clean_log_message dropping control characters and
 * counting characters; and cache_key_from_query accepting only listing paths up to a size.
 */
#include "base/replies.h"

#include <gtest/gtest.h>

#include "cache/listing_key.h"

namespace orvanta {
namespace {

TEST(Replies, BuildersHaveExactHeadersAndBytes) {
  const Reply json = json_response(200, nlohmann::json{{"z", 1}, {"a", {true, nullptr}}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.headers,
            (Headers{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
  // The keys go in as z then a but come out sorted with no spaces, so the body is byte-exact.
  EXPECT_EQ(json.body, R"({"a":[true,null],"z":1})");

  const Reply error = json_error(423, "Orvanta is locked");
  EXPECT_EQ(error.status, 423);
  EXPECT_EQ(error.headers, json.headers);
  EXPECT_EQ(error.body, R"({"error":"Orvanta is locked"})");
  // Parsing back and counting one member shows the error object carries only its error field.
  EXPECT_EQ(nlohmann::json::parse(error.body).size(), 1u);

  const Reply empty = empty_response(204);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());

  const Reply text = text_response(404, "not found");
  EXPECT_EQ(text.headers, (Headers{{"content-type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(text.body, "not found");
}

TEST(Replies, JsonErrorEscapesAndSurvivesBadUtf8) {
  EXPECT_EQ(json_error(400, "say \"hi\"\n").body, R"({"error":"say \"hi\"\n"})");
  const Reply bad = json_error(500, "bad \xff byte");
  // The invalid byte 0xff must not make the builder fail. It comes back as U+FFFD, the replacement
  // character.
  EXPECT_EQ(nlohmann::json::parse(bad.body)["error"], "bad \xEF\xBF\xBD byte");
}

TEST(Replies, BodyJsonTreatsGarbageAsEmptyObject) {
  EXPECT_EQ(body_json("not json"), nlohmann::json::object());
  EXPECT_EQ(body_json(""), nlohmann::json::object());
  EXPECT_EQ(body_json(R"({"msg":"x"})")["msg"], "x");
}

TEST(QueryU, Cases) {
  // The first u wins ("a/b", not "c"). A bare u yields an empty string, while an absent query or
  // absent u yields nothing. A plus becomes a space, and "uu" is not "u".
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"u=a%2Fb&u=c", "a/b"},
      {"x=1", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"u", ""},
      {"x=1&u", ""},
      {"u=a+b%20c", "a b c"},
      {"uu=1&u=2", "2"},
      {"%75=named", "named"},  // the name is decoded too
      {"u=%zz%4", "%zz%4"},    // broken escapes stay as they are
      {"u=%2Fapi%2Ftree%3Fparent%3D1", "/api/tree?parent=1"},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(query_u(query), expected) << query.value_or("(none)");
  }
}

TEST(CleanLogMessage, DropsControlsAndCountsCharacters) {
  EXPECT_EQ(clean_log_message("a\tb\nc\x7f"
                              "d",
                              400),
            "abcd");
  EXPECT_EQ(clean_log_message("\xc2\x85x\xc2\x9f", 400), "x");  // C1 controls
  EXPECT_EQ(clean_log_message("\xc3\xa9\xc3\xa9\xc3\xa9", 2),
            "\xc3\xa9\xc3\xa9");  // chars, not bytes
  EXPECT_EQ(clean_log_message(std::string(500, 'a'), 400), std::string(400, 'a'));
  std::string interleaved;
  for (int i = 0; i < 400; ++i) interleaved += (i % 4 == 0) ? "\ta" : "a";
  // The input has 500 characters: 400 a's and 100 tabs. The result is all 400 a's, so the limit of
  // 400 counts only what is left after the controls are dropped.
  EXPECT_EQ(clean_log_message(interleaved, 400), std::string(400, 'a'));
  EXPECT_EQ(clean_log_message("\n\n\t\r", 400), "");
}

TEST(CacheKeyFromQuery, OnlyListingPaths) {
  // The cap is on the decoded path: "/api/recent?" is 12 bytes, so 12 + 500 = 512 passes and 513
  // does not. A fragment, a newline, a non-listing path or a missing u all give nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"u=%2Fapi%2Ftree%3Fparent%3Droot", "/api/tree?parent=root"},
      {"u=/api/shared-by-me", "/api/shared-by-me"},
      {"u=/api/trees", std::nullopt},
      {"u=/api/tree/x", std::nullopt},
      {"u=/api/me", std::nullopt},
      {"u=/api/tree%23frag", std::nullopt},
      {"u=/api/tree%0A", std::nullopt},
      {"x=/api/tree", std::nullopt},
      {"u=/api/recent?" + std::string(501, 'q'), std::nullopt},  // 513 bytes
      {"u=/api/recent?" + std::string(500, 'q'), "/api/recent?" + std::string(500, 'q')},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(cache_key_from_query(query), expected) << query;
  }
}

}  // namespace
}  // namespace orvanta
