/*
 * Tests that each new ID is 32 lowercase hex characters and that 100 draws are all distinct. Also
 * tests the hex-ID check and base64 with the standard alphabet and padding.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace orvanta {
namespace {

TEST(Ids, ThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(is_hex_id(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // is_hex_id also accepts upper case, though new_id only makes lower case. Thirty-one characters,
  // or a non-hex 'g', fail.
  EXPECT_TRUE(is_hex_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_hex_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_hex_id("0123456789abcdef0123456789abcdeg"));
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // Each of these malformed encodings must be refused. Among them are missing padding, the
  // URL-safe '-' and '_', and padding followed by more data.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v-_==", "Zh==", "Zg==Zg==", "Zm=v"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanta
