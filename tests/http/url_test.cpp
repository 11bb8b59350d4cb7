/*
 * Table checks of URL handling: resolve_url joining a reference onto a base by the URL rules, the
 * references it refuses, parse_url normalising text so that writing it back and reading it again
 * gives the same text, and same_origin.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// The base path is /base/dir, so "x/y" replaces the last segment (/base/x/y), "../x" climbs to /x,
// and ".." past the root is dropped. Percent-encoded dots count as dot segments. Two leading
// slashes or backslashes, or a scheme of its own, set the host, so the result can leave the base's
// origin; "https:api/me" with the base's scheme and no slashes stays relative. Tabs and newlines
// are removed, spaces and controls at the ends trimmed, inner controls and {|^` escaped, and a
// stray "%zz" kept.
TEST(ResolveUrl, JoinsLikeABrowser) {
  const Url base = *parse_url("https://files.example.com:8443/base/dir");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/tree?folder=x", "https://files.example.com:8443/api/tree?folder=x"},
      {"", "https://files.example.com:8443/base/dir"},
      {"?q=1", "https://files.example.com:8443/base/dir?q=1"},
      {"x/y", "https://files.example.com:8443/base/x/y"},
      {"../x", "https://files.example.com:8443/x"},
      {"/api/../admin", "https://files.example.com:8443/admin"},
      {"/api/%2e%2E/admin", "https://files.example.com:8443/admin"},
      {"/api/./me/.", "https://files.example.com:8443/api/me/"},
      {"/../../x", "https://files.example.com:8443/x"},
      {"/a//b", "https://files.example.com:8443/a//b"},
      {"//evil.example/x", "https://evil.example/x"},
      {"/\\evil.example/x", "https://evil.example/x"},
      {"\\\\evil.example/x", "https://evil.example/x"},
      {"https://evil.example/x", "https://evil.example/x"},
      {"HTTPS://Evil.Example:443/x", "https://evil.example/x"},
      {"https:api/me", "https://files.example.com:8443/base/api/me"},
      {"http://files.example.com:8443/x", "http://files.example.com:8443/x"},
      {"/api/me#frag", "https://files.example.com:8443/api/me#frag"},
      // What a URL parser escapes is escaped; what it keeps is kept byte for byte.
      {"/a b", "https://files.example.com:8443/a%20b"},
      {"/a\tb", "https://files.example.com:8443/ab"},
      {"/a\nb", "https://files.example.com:8443/ab"},
      {"/a\"b", "https://files.example.com:8443/a%22b"},
      {"/api/search?q={x}", "https://files.example.com:8443/api/search?q=%7Bx%7D"},
      {"/api/search?q=a|b", "https://files.example.com:8443/api/search?q=a%7Cb"},
      {"/api/search?q=a^b", "https://files.example.com:8443/api/search?q=a%5Eb"},
      {"/api/{x}|^`", "https://files.example.com:8443/api/%7Bx%7D%7C%5E%60"},
      {"/api/caf\xc3\xa9?n=\xc3\xa9", "https://files.example.com:8443/api/caf%C3%A9?n=%C3%A9"},
      {"/api/x?q=it's", "https://files.example.com:8443/api/x?q=it%27s"},
      {"/api/x?q=a%zz+b%2F", "https://files.example.com:8443/api/x?q=a%zz+b%2F"},
      // A backslash is a slash in the path and stays itself in the query.
      {"/api\\search?q=a\\b", "https://files.example.com:8443/api/search?q=a\\b"},
      {"/api/x\\..\\y?q=..\\z", "https://files.example.com:8443/api/y?q=..\\z"},
      {"/api/%2E%2e/admin", "https://files.example.com:8443/admin"},
      {"/api/.%2E", "https://files.example.com:8443/"},
      {"  /api/me\x01 ", "https://files.example.com:8443/api/me"},
      {"/api/a\x01"
       "b\x7f",
       "https://files.example.com:8443/api/a%01b%7F"},
  };
  // ASSERT ends the test at the first reference that does not resolve, printing the resolver's
  // error.
  for (const auto& [ref, expected] : cases) {
    const Result<Url> url = resolve_url(base, ref);
    ASSERT_TRUE(url) << ref << ": " << url.error();
    EXPECT_EQ(url->text(), expected) << ref;
  }
  // A reference without a path keeps the base's path, with its dot segments removed too.
  const Url dotted = *parse_url("https://files.example.com/a/b/../c/./d");
  for (const std::string ref : {"", "?q=1", "#f"}) {
    const Result<Url> url = resolve_url(dotted, ref);
    ASSERT_TRUE(url) << ref << ": " << url.error();
    EXPECT_EQ(url->path, "/a/c/d") << ref;
  }
}

// Refused: a non-HTTP scheme, an empty host, a user with no host, a space or non-ASCII character
// in the host, port 99999 above 65535, an unclosed IPv6 bracket, five dotted parts, and
// 0x100000000, which is 2^32, one above the largest IPv4 address.
TEST(ResolveUrl, RefusesWhatItCannotWriteBack) {
  const Url base = *parse_url("https://files.example.com");
  for (const std::string ref :
       {"javascript:alert(1)", "//", "https://user@/x", "//a b/", "//caf\xc3\xa9/", "//x:99999/",
        "//[::1/", "//1.2.3.4.5/", "//0x100000000/"}) {
    EXPECT_FALSE(resolve_url(base, ref)) << ref;
  }
}

TEST(ParseUrl, ReadsByTheUrlRulesAndWritesBackWhatItRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s3.us-east-1.amazonaws.com/orvanta-b/../other-b/k?X-Amz-Signature=1",
       "https://s3.us-east-1.amazonaws.com/other-b/k?X-Amz-Signature=1"},
      {"https://s3.amazonaws.com/orvanta-b/%2e%2E/other-b/k", "https://s3.amazonaws.com/other-b/k"},
      {"https://h.example\\a\\..\\b?x=\\", "https://h.example/b?x=\\"},
      {"HTTPS:\\\\H.Example:443/", "https://h.example/"},
      {"https:h.example/p", "https://h.example/p"},
      {"https://%48.example/", "https://h.example/"},
      {"http://0x7f.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"https://u:p@h.example/a b#f g", "https://u:p@h.example/a%20b#f%20g"},
      {"https://h.example", "https://h.example/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
  };
  for (const auto& [text, expected] : cases) {
    const std::optional<Url> url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->text(), expected) << text;
    // Reading the written text again must give it back unchanged.
    const std::optional<Url> again = parse_url(url->text());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->text(), url->text()) << text;
  }
}

TEST(ParseUrl, SameOriginComparesSchemeHostAndPort) {
  const Url base = *parse_url("https://files.example.com");
  // Scheme and host compare without case and an explicit 443 equals the https default; path and
  // query are ignored.
  EXPECT_TRUE(base.same_origin(*parse_url("HTTPS://FILES.example.com:443/x?y")));
  for (const std::string other : {"http://files.example.com", "https://files.example.com:8443",
                                  "https://other.example.com"}) {
    EXPECT_FALSE(base.same_origin(*parse_url(other))) << other;
  }
}

}  // namespace
}  // namespace orvanta
