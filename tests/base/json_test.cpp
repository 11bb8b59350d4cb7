// JSON at the edges: failures as values whose texts never quote the document, lenient members,
// and documents that held keys wiped.
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

// Read through at(), so a missing key or a wrong type makes nlohmann throw. json_as must turn that
// throw into an error value.
struct Fragment {
  std::uint32_t sequence = 0;
  std::string url;
};
void from_json(const nlohmann::json& j, Fragment& f) {
  j.at("sequence").get_to(f.sequence);
  j.at("url").get_to(f.url);
}

// Error texts hold only a byte offset or a fixed phrase, and both parsers must agree on success
// and on the text. Nesting is limited to 64 levels, with objects and arrays counted alike. For
// example, 1 + 32 + 32 = 65 levels fails. A run of 100000 unclosed '[' fails on depth, not on the
// missing ends. Brackets inside strings are not counted.
TEST(Json, ParseFailuresAreValuesThatNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"a": 1})", ""},
      {"null", ""},
      {"", "empty JSON document"},
      {"  \n", "empty JSON document"},
      {R"({"key": "c2VjcmV0")", "invalid JSON at byte 19"},
      {R"({"key": "c2VjcmV0"} x)", "invalid JSON at byte 21"},
      {"<Error/>", "invalid JSON at byte 1"},
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '[') + std::string(65, ']'), "JSON nested too deeply"},
      {"[" + std::string(32, '{') + R"("a":)" + std::string(32, '[') + std::string(32, ']') +
           std::string(32, '}') + "]",
       "JSON nested too deeply"},
      {std::string(100000, '['), "JSON nested too deeply"},
      // Brackets inside strings are text, an escaped quote included.
      {R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", ""},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> plain = parse_json(c.text);
    Result<SecretJson> secret = parse_secret_json(c.text);
    EXPECT_EQ(!plain, !c.error.empty()) << c.text;
    EXPECT_EQ(!secret, !c.error.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(plain.error(), c.error) << c.text;
      EXPECT_EQ(secret.error(), c.error) << c.text;
    }
  }
  // json_or_null turns every failure, the depth limit included, into null.
  EXPECT_TRUE(json_or_null("not json").is_null());
  EXPECT_EQ(json_or_null(R"([1])"), nlohmann::json::array({1}));
  EXPECT_TRUE(json_or_null(std::string(65, '[') + std::string(65, ']')).is_null());
}

TEST(Json, ConversionsNeverThrow) {
  struct Case {
    std::string text;
    std::string error;  // empty: converts
  } cases[] = {
      {R"({"sequence": 3, "url": "https://x/"})", ""},
      {R"({"sequence": 3})", "key 'url' not found"},
      {R"({"sequence": "3", "url": "u"})", "type must be number, but is string"},
      {R"([1, 2])", "cannot use at() with array"},
      {R"({"sequence": -1, "url": "u"})", ""},  // the library wraps; callers check ranges
  };
  // Each document is parsed first and then converted. A failed conversion must carry the library's
  // own message as its error text.
  for (const Case& c : cases) {
    Result<Fragment> f = json_as<Fragment>(*parse_json(c.text));
    EXPECT_EQ(!f, !c.error.empty()) << c.text;
    if (!f) {
      EXPECT_EQ(f.error(), c.error) << c.text;
    }
  }
  Result<Fragment> ok = json_as<Fragment>(*parse_json(cases[0].text));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sequence, 3u);
  EXPECT_EQ(ok->url, "https://x/");
  // An object cannot become a vector, so the conversion fails as a value instead of throwing.
  Result<std::vector<int>> ints = json_as<std::vector<int>>(nlohmann::json::object());
  EXPECT_FALSE(ints);
}

// A missing member, a wrong type, a negative number read as u64, a null read as bool, or a
// document that is not an object all give nullopt.
TEST(Json, MembersAreReadLeniently) {
  const nlohmann::json doc = *parse_json(R"({"s": "t", "n": 7, "neg": -7, "b": true, "x": null})");
  EXPECT_EQ(string_member(doc, "s"), "t");
  EXPECT_EQ(string_member(doc, "n"), std::nullopt);
  EXPECT_EQ(string_member(doc, "missing"), std::nullopt);
  EXPECT_EQ(u64_member(doc, "n"), 7u);
  EXPECT_EQ(u64_member(doc, "neg"), std::nullopt);
  EXPECT_EQ(bool_member(doc, "b"), true);
  EXPECT_EQ(bool_member(doc, "x"), std::nullopt);
  EXPECT_EQ(string_member(nlohmann::json::array({"s"}), "s"), std::nullopt);
}

TEST(Json, WipingZeroesEveryTextOfTheDocument) {
  nlohmann::json doc = *parse_json(
      R"({"plans": [{"key": "c2VjcmV0LWtleS1ieXRlcy10aGF0LWFyZS1sb25n", "n": 1}], "k": "ab"})");
  // The string's buffer address and capacity are taken before the wipe, so the whole old storage
  // can be checked for zeros afterward, not just its length.
  std::string& key = doc["plans"][0]["key"].get_ref<std::string&>();
  const char* const buffer = key.data();
  const std::size_t capacity = key.capacity();
  wipe_strings(doc);
  EXPECT_EQ(doc["plans"][0]["key"], "");
  EXPECT_EQ(doc["k"], "");
  // Values that are not strings, such as the number n, are left as they were.
  EXPECT_EQ(doc["plans"][0]["n"], 1);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

  Result<SecretJson> secret = parse_secret_json(R"({"key": "c2VjcmV0LWtleS1ieXRlcy10aGF0"})");
  ASSERT_TRUE(secret);
  // A member of a SecretJson converts to a WipedString holding the same text.
  Result<WipedString> text = json_as<WipedString>((*secret)["key"]);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->view(), "c2VjcmV0LWtleS1ieXRlcy10aGF0");
  wipe_strings(*secret);
  EXPECT_EQ((*secret)["key"], "");

  // A document built deeper than any thread's stack allows a walk per level.
  SecretJson deep = "c2VjcmV0";
  // The nesting is built by moving values, not by parsing, so it gets past the 64-level parse
  // limit. wipe_strings must still reach the innermost string.
  for (int i = 0; i < 1000000; ++i) {
    SecretJson outer = SecretJson::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  wipe_strings(deep);
  // This walk down the first elements runs in a loop, so the check itself does not recurse once
  // per level.
  const SecretJson* inner = &deep;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "");
}

}  // namespace
}  // namespace orvanta
