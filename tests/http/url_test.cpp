#include "http/url.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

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
  };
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

TEST(ResolveUrl, RefusesWhatItCannotWriteBack) {
  const Url base = *parse_url("https://files.example.com");
  for (const std::string ref :
       {"/a b", "/a\tb", "/a\nb", "/a\"b", "javascript:alert(1)", "//", "https://user@/x"}) {
    EXPECT_FALSE(resolve_url(base, ref)) << ref;
  }
}

}  // namespace
}  // namespace orvanta
