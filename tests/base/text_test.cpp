/*
 * Checks the text helpers: percent decoding, ASCII-only case-insensitive comparison, the
 * visible-ASCII test and splitting on a separator.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(TextHelpers, PercentDecodeKeepsWhatIsNotAnEscape) {
  // Decoding is one pass ("%252e" gives "%2e"). A plus becomes a space only when the flag is true,
  // and %00 yields a real NUL byte.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"a%41%6a", false, "aAj"}, {"%zz%4", false, "%zz%4"}, {"%", false, "%"},
      {"a+b%2B", false, "a+b+"}, {"a+b%2B", true, "a b+"},  {"%00x", false, std::string("\0x", 2)},
      {"%252e", false, "%2e"},   {"%e9", false, "\xe9"},
  };
  for (const auto& [text, plus, expected] : cases) {
    EXPECT_EQ(percent_decode(text, plus), expected) << text;
  }
}

TEST(TextHelpers, CompareAndVisibleAscii) {
  EXPECT_TRUE(ascii_iequals("Set-Cookie", "set-cOOKIE"));
  EXPECT_FALSE(ascii_iequals("set-cookie", "set-cookie2"));
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // ASCII letters only
  EXPECT_TRUE(is_visible_ascii("a b\t~"));
  for (const std::string& bad :
       std::vector<std::string>{"a\x01", "\x7f", "caf\xc3\xa9", std::string("\0", 1), "a\rb"}) {
    EXPECT_FALSE(is_visible_ascii(bad)) << bad;
  }
  EXPECT_EQ(split_text("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  // Empty fields are kept, and an empty input gives one empty piece rather than none.
  EXPECT_EQ(split_text("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace orvanta
