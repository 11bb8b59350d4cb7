// The fragment blocks and the download's pool: a block comes back wiped and is handed out
// again (the same memory), the pool keeps no more than its bounds, blocks of an earlier job's
// size make way, a block is not handed to fragments far smaller than it, and an idle pool
// frees its blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "download/fragment_buffers.h"

namespace orvanta {
namespace {

bool all_zero(const unsigned char* data, std::size_t n) {
  return std::all_of(data, data + n, [](unsigned char c) { return c == 0; });
}

TEST(FragmentBuffers, ABlockComesBackWipedAndIsHandedOutAgain) {
  const auto pool = make_fragment_pool();
  const std::size_t capacity = fragment_capacity(300'000);
  EXPECT_EQ(capacity % (64 << 10), 0u);
  EXPECT_GE(capacity, 300'000u);
  FragmentBuffer block = FragmentBuffer::take(*pool, capacity);
  ASSERT_EQ(block.capacity(), capacity);
  std::vector<unsigned char> secret(block.capacity(), 0x5A);
  block.append(secret);
  EXPECT_EQ(block.size(), block.capacity());
  EXPECT_TRUE(block.room().empty());
  const unsigned char* memory = block.data();
  block.release();
  EXPECT_EQ(pool->free_buffers(), 1u);

  FragmentBuffer again = FragmentBuffer::take(*pool, capacity - 1000);
  EXPECT_EQ(again.data(), memory);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_TRUE(all_zero(memory, capacity));
  EXPECT_EQ(pool->free_buffers(), 0u);
  EXPECT_EQ(FragmentBuffer::take(*pool, 0).capacity(), 0u);
}

TEST(FragmentBuffers, ThePoolKeepsWithinItsBoundsAndOlderSizesMakeWay) {
  const auto pool = make_fragment_pool();
  const std::size_t small = fragment_capacity(1 << 20);
  std::vector<FragmentBuffer> taken;
  for (std::size_t i = 0; i < kFragmentKeepCount + 4; ++i)
    taken.push_back(FragmentBuffer::take(*pool, small));
  taken.clear();
  EXPECT_EQ(pool->free_buffers(), kFragmentKeepCount);

  // A job of larger fragments: no kept block is large enough, so the smaller ones go.
  const std::size_t large = fragment_capacity(64 << 20);
  for (int i = 0; i < 5; ++i) taken.push_back(FragmentBuffer::take(*pool, large));
  EXPECT_EQ(pool->free_buffers(), 0u);
  taken.clear();
  EXPECT_LE(pool->free_bytes(), kFragmentKeepBytes);
  EXPECT_EQ(pool->free_buffers(), kFragmentKeepBytes / large);

  // Then a job of 8 MiB fragments gets blocks of their size, not the 64 MiB ones.
  const std::size_t eight = fragment_capacity(8 << 20);
  FragmentBuffer next = FragmentBuffer::take(*pool, eight);
  EXPECT_EQ(next.capacity(), eight);
  EXPECT_EQ(pool->free_buffers(), kFragmentKeepBytes / large);
  EXPECT_LE(pool->mapped_bytes(), kFragmentKeepBytes);
  next.release();

  // Used since the reading: kept; idle since: freed.
  std::uint64_t reading = pool->generation();
  FragmentBuffer::take(*pool, large);
  pool->release_if_unused_since(reading);
  EXPECT_GT(pool->free_buffers(), 0u);
  reading = pool->generation();
  pool->release_if_unused_since(reading);
  EXPECT_EQ(pool->free_buffers(), 0u);

  FragmentBuffer::take(*pool, small);
  pool->release();
  EXPECT_EQ(pool->free_buffers(), 0u);
}

}  // namespace
}  // namespace orvanta
