// The buffer pool: reuse of a fitting buffer, the wipe on return, the size it keeps, and what
// it lets go once nothing is in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"

namespace orvanta {
namespace {

constexpr std::size_t kMiB = 1 << 20;

bool all_zero(std::span<const unsigned char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

TEST(BufferPool, ReusesAFittingBufferAndWipesWhatItsUserWasHanded) {
  BufferPool pool({.keep_bytes = 64 * kMiB, .idle_keep_bytes = 64 * kMiB, .wipe = true});
  unsigned char* first = nullptr;
  {
    BufferPool::Lease a = pool.take(kMiB + 16);
    ASSERT_EQ(a.size(), kMiB + 16);
    EXPECT_TRUE(all_zero(a.bytes()));  // fresh memory
    std::fill(a.bytes().begin(), a.bytes().end(), 0xab);
    first = a.bytes().data();
  }
  EXPECT_EQ(pool.free_buffers(), 1u);
  BufferPool::Lease again = pool.take(kMiB);  // a little smaller still fits
  EXPECT_EQ(again.bytes().data(), first);
  EXPECT_TRUE(all_zero(std::span(first, kMiB + 16)));
  BufferPool::Lease other = pool.take(4 * kMiB);  // far larger: a mapping of its own
  EXPECT_NE(other.bytes().data(), first);
  EXPECT_GE(pool.mapped_bytes(), 5 * kMiB);

  BufferPool::Lease empty = pool.take(0);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(BufferPool, KeepsNoMoreThanItsSizeAndNothingBeyondTheIdleSizeOnceUnused) {
  struct Case {
    const char* label;
    std::size_t keep;
    std::size_t idle;
    std::size_t free_while_one_in_use;  // of three returned while a fourth is held
    std::size_t mapped_when_idle;
  } cases[] = {
      {"keeps all", 8 * kMiB, 8 * kMiB, 3, 4 * kMiB},
      {"keeps two in all", 2 * kMiB, 2 * kMiB, 1, 2 * kMiB},
      {"lets go when idle", 8 * kMiB, 0, 3, 0},
  };
  for (const Case& c : cases) {
    BufferPool pool({.keep_bytes = c.keep, .idle_keep_bytes = c.idle, .wipe = false});
    std::vector<BufferPool::Lease> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool.take(kMiB));
    EXPECT_EQ(pool.mapped_bytes(), 4 * kMiB) << c.label;  // in use always counts
    held.resize(1);
    EXPECT_EQ(pool.free_buffers(), c.free_while_one_in_use) << c.label;
    held.clear();
    EXPECT_EQ(pool.mapped_bytes(), c.mapped_when_idle) << c.label;
  }
}

TEST(BufferPool, LeasesGoBackFromAnyThreadAndOutliveThePool) {
  std::vector<BufferPool::Lease> leases;
  {
    BufferPool pool({.keep_bytes = 16 * kMiB, .idle_keep_bytes = 0, .wipe = true});
    for (int i = 0; i < 8; ++i) leases.push_back(pool.take(256 << 10));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([lease = std::move(leases.back())]() mutable { lease.release(); });
      leases.pop_back();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.free_buffers(), 4u);
    EXPECT_EQ(pool.mapped_bytes(), 8u * (256 << 10));
  }
  for (auto& lease : leases) std::fill(lease.bytes().begin(), lease.bytes().end(), 1);
  leases.clear();  // the pool is gone; its buffers are still unmapped cleanly
}

}  // namespace
}  // namespace orvanta
