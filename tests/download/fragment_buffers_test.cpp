// The fragment blocks and their pool: a block comes back wiped and is handed out again (the same
// memory), the pool keeps no more than its bounds, blocks of an earlier job's size make way,
// and an idle pool frees its blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "download/fragment_buffers.h"

namespace orvanta {
namespace {

bool all_zero(FragmentBuffer& b) {
  const auto room = b.room();
  return std::all_of(b.data(), room.data() + room.size(), [](unsigned char c) { return c == 0; });
}

TEST(FragmentBuffers, ABlockComesBackWipedAndIsHandedOutAgain) {
  FragmentBuffers pool;
  const std::size_t capacity = fragment_capacity(300'000);
  EXPECT_EQ(capacity % (64 << 10), 0u);
  EXPECT_GE(capacity, 300'000u);
  FragmentBuffer block = pool.take(capacity);
  ASSERT_GE(block.capacity(), capacity);
  std::vector<unsigned char> secret(block.capacity(), 0x5A);
  block.append(secret);
  EXPECT_EQ(block.size(), block.capacity());
  const unsigned char* memory = block.data();
  pool.give_back(std::move(block));
  EXPECT_EQ(pool.kept(), 1u);

  FragmentBuffer again = pool.take(capacity - 1000);
  EXPECT_EQ(again.data(), memory);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_TRUE(all_zero(again));
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(FragmentBuffers, ThePoolKeepsWithinItsBoundsAndOlderSizesMakeWay) {
  FragmentBuffers pool;
  const std::size_t small = fragment_capacity(1 << 20);
  std::vector<FragmentBuffer> taken;
  for (std::size_t i = 0; i < FragmentBuffers::kKeepCount + 4; ++i) taken.push_back(pool.take(small));
  for (auto& b : taken) pool.give_back(std::move(b));
  EXPECT_EQ(pool.kept(), FragmentBuffers::kKeepCount);

  // A job of larger fragments: no kept block is large enough, so the smaller ones go.
  const std::size_t large = fragment_capacity(64 << 20);
  taken.clear();
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take(large));
  EXPECT_EQ(pool.kept(), 0u);
  for (auto& b : taken) pool.give_back(std::move(b));
  EXPECT_LE(pool.kept_bytes(), FragmentBuffers::kKeepBytes);
  EXPECT_EQ(pool.kept(), FragmentBuffers::kKeepBytes / large);

  // Used since the reading: kept; idle since: freed.
  std::uint64_t reading = pool.generation();
  pool.give_back(pool.take(large));
  pool.release_if_unused_since(reading);
  EXPECT_GT(pool.kept(), 0u);
  reading = pool.generation();
  pool.release_if_unused_since(reading);
  EXPECT_EQ(pool.kept(), 0u);

  pool.give_back(pool.take(small));
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.take(0).capacity(), 0u);
}

}  // namespace
}  // namespace orvanta
