#include "base/wiped.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvanta {
namespace {

TEST(WipedString, WipeClearsContentsAndSpareCapacity) {
  WipedString secret;
  secret.reserve(256);
  secret.assign(200, 'k');
  secret.resize(10);  // bytes 10..199 still hold 'k' in the spare capacity
  const char* data = secret.data();
  const std::size_t capacity = secret.capacity();
  ASSERT_GE(capacity, 200u);
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  // The buffer is still ours (wipe keeps the memory), so reading it is defined.
  for (std::size_t i = 0; i <= capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

TEST(WipedString, HelpersAndView) {
  std::optional<WipedString> absent;
  wipe_string(absent);  // nothing happens
  std::optional<WipedString> present(WipedString(std::string_view("cookie=1")));
  EXPECT_EQ(present->view(), "cookie=1");
  wipe_string(present);
  EXPECT_TRUE(present->empty());

  WipedBytes key(32, 7);
  const unsigned char* data = key.data();
  wipe_bytes(key);
  EXPECT_TRUE(key.empty());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(data[i], 0);
}

}  // namespace
}  // namespace orvanta
