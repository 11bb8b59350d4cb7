#include "platform/linux/scheme_adapter.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/linux/glib_holders.h"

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

// The body read is what counts, whatever length was announced: sized once when the length
// is right, grown when the body runs past it, cut back when it ends short.
TEST(ReadRequestBody, ReadsTheWholeBodyWhateverTheAnnouncedLength) {
  struct Case {
    std::size_t size;
    std::optional<std::size_t> announced;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Case cases[] = {
      {0, std::nullopt},
      {0, 0},
      {1, std::nullopt},
      {3 * kMiB + 5, std::nullopt},
      {8 * kMiB, 8 * kMiB},
      {8 * kMiB + 4097, 8 * kMiB},
      {4 * kMiB, 8 * kMiB},
      {2 * kMiB, 0},
      {kBodyReadChunk, kBodyReadChunk - 1},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    const auto read = read_request_body(stream.get(), nullptr, c.announced);
    const std::string label = std::to_string(c.size) + " announced " +
                              (c.announced ? std::to_string(*c.announced) : "none");
    ASSERT_TRUE(read) << label;
    EXPECT_EQ(read->size(), bytes.size()) << label;
    EXPECT_TRUE(read->view() == bytes) << label;
  }
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
