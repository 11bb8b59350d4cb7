#include "platform/linux/scheme_adapter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvanta::platform::linux_shell {
namespace {

// The router matches on the raw path, so escapes stay as the page wrote them.
TEST(SplitSchemeUri, KeepsThePathRawAndTheQueryApart) {
  struct Case {
    const char* uri;
    const char* path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"orvanta://localhost/", "/", std::nullopt},
      {"orvanta://localhost", "/", std::nullopt},
      {"orvanta://localhost/a%20b/c%2Fd?x=1%2F2&y", "/a%20b/c%2Fd", "x=1%2F2&y"},
      {"orvanta://localhost/__cache?", "/__cache", ""},
      {"orvanta://localhost?u=1", "/", "u=1"},
      {"orvanta://localhost/p#frag?not-a-query", "/p", std::nullopt},
      {"orvanta://localhost/p?q=1#frag", "/p", "q=1"},
      {"orvanta://localhost/api/x?u=a?b", "/api/x", "u=a?b"},
  };
  for (const auto& c : cases) {
    const auto target = split_scheme_uri(c.uri);
    EXPECT_EQ(target.path, c.path) << c.uri;
    EXPECT_EQ(target.query, c.query) << c.uri;
  }
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
