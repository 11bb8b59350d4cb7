// The buffer pool: which free buffer serves a taker, the wipe on return, the sizes and counts
// it keeps, free buffers of other sizes making way, what it lets go at a job of other sizes,
// once nothing is in use or once it was not used for a while (also on its own, after a wait).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/buffer_pool.h"

namespace orvanta {
namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

bool all_zero(std::span<const unsigned char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// A tight fit that keeps a bounded amount once all are back (the uploads' way), and the
// download's (a block serves down to half its size, kept for the next job, huge pages).
const BufferPool::Options kTight{
    .keep_bytes = 64 * kMiB, .idle_keep_bytes = 64 * kMiB, .wipe = true};
const BufferPool::Options kLoose{.keep_bytes = 272 * kMiB,
                                 .idle_keep_bytes = kAll,
                                 .wipe = true,
                                 .keep_count = 16,
                                 .loose_fit = true,
                                 .huge_pages = true};

TEST(BufferPool, AFreeBufferServesATakerOnlyWhenItIsNotFarLargerAndComesBackWiped) {
  struct Case {
    const char* label;
    BufferPool::Options options;
    std::size_t first;  // taken, filled and given back
    std::size_t then;   // taken next
    bool same;          // ... from the same memory
  } cases[] = {
      {"a little smaller still fits", kTight, kMiB + 16, kMiB, true},
      {"far larger: a mapping of its own", kTight, kMiB + 16, 4 * kMiB, false},
      {"tight: twice as large is too large", kTight, 2 * kMiB, kMiB, false},
      {"loose: a plan's shorter fragment", kLoose, 320 << 10, (320 << 10) - 1000, true},
      {"loose: twice as large still fits", kLoose, 16 * kMiB, 8 * kMiB, true},
      {"loose: an earlier plan's far larger block", kLoose, 64 * kMiB, 8 * kMiB, false},
  };
  for (const Case& c : cases) {
    BufferPool pool(c.options);
    unsigned char* first = nullptr;
    {
      BufferPool::Lease a = pool.take(c.first);
      ASSERT_EQ(a.size(), c.first) << c.label;
      EXPECT_TRUE(all_zero(a.bytes())) << c.label;  // fresh memory
      std::fill(a.bytes().begin(), a.bytes().end(), 0xab);
      first = a.bytes().data();
    }
    EXPECT_EQ(pool.free_buffers(), 1u) << c.label;
    BufferPool::Lease again = pool.take(c.then);
    EXPECT_EQ(again.size(), c.then) << c.label;
    EXPECT_EQ(again.bytes().data() == first, c.same) << c.label;
    if (c.same) {
      EXPECT_TRUE(all_zero(std::span(first, c.first))) << c.label;
      EXPECT_EQ(pool.free_buffers(), 0u) << c.label;
    } else {
      EXPECT_GE(pool.mapped_bytes(), c.then) << c.label;
    }
  }
  BufferPool pool(kTight);
  BufferPool::Lease empty = pool.take(0);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(BufferPool, KeepsNoMoreThanItsSizeAndCountAndNothingBeyondTheIdleSizeOnceUnused) {
  struct Case {
    const char* label;
    std::size_t keep;
    std::size_t idle;
    std::size_t count;
    std::size_t free_while_one_in_use;  // of three returned while a fourth is held
    std::size_t mapped_when_idle;
  } cases[] = {
      {"keeps all", 8 * kMiB, 8 * kMiB, kAll, 3, 4 * kMiB},
      {"keeps two in all", 2 * kMiB, 2 * kMiB, kAll, 1, 2 * kMiB},
      {"lets go when idle", 8 * kMiB, 0, kAll, 3, 0},
      {"keeps two free ones", 8 * kMiB, kAll, 2, 2, 2 * kMiB},
  };
  for (const Case& c : cases) {
    BufferPool pool(
        {.keep_bytes = c.keep, .idle_keep_bytes = c.idle, .wipe = false, .keep_count = c.count});
    std::vector<BufferPool::Lease> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool.take(kMiB));
    EXPECT_EQ(pool.mapped_bytes(), 4 * kMiB) << c.label;  // in use always counts
    held.resize(1);
    EXPECT_EQ(pool.free_buffers(), c.free_while_one_in_use) << c.label;
    held.clear();
    EXPECT_EQ(pool.mapped_bytes(), c.mapped_when_idle) << c.label;
  }
}

// A job of other sizes: the free buffers of the earlier one go as the new ones need the room,
// and the pool stays within its size and count.
TEST(BufferPool, FreeBuffersOfOtherSizesMakeWayWhenTheSizeNeedsRoom) {
  BufferPool pool(kLoose);
  std::vector<BufferPool::Lease> taken;
  for (int i = 0; i < 20; ++i) taken.push_back(pool.take(kMiB));
  taken.clear();
  EXPECT_EQ(pool.free_buffers(), 16u);

  // Larger buffers than any free one: the smaller ones go before the pool passes its size.
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take(64 * kMiB));
  EXPECT_EQ(pool.free_buffers(), 0u);
  taken.clear();
  EXPECT_LE(pool.free_bytes(), 272 * kMiB);
  EXPECT_EQ(pool.free_buffers(), 272u / 64);

  // Then a job of 8 MiB pieces: not served by the 64 MiB buffers, which go as the 8 MiB ones
  // come back and need the room.
  for (int i = 0; i < 16; ++i) taken.push_back(pool.take(8 * kMiB));
  EXPECT_LE(pool.mapped_bytes(), 272 * kMiB);
  taken.clear();
  EXPECT_EQ(pool.free_buffers(), 16u);
  EXPECT_EQ(pool.free_bytes(), 16 * 8 * kMiB);
  EXPECT_EQ(pool.mapped_bytes(), 16 * 8 * kMiB);
}

// At a job's start the free buffers that could not serve its pieces go; those that could stay,
// and buffers in use are not touched.
TEST(BufferPool, AJobLetsGoTheFreeBuffersThatCannotServeIt) {
  struct Case {
    const char* label;
    bool loose;
    std::size_t taker;
    std::size_t kept;  // of the free 1, 8, 12 and 64 MiB buffers
  } cases[] = {
      {"loose: up to twice the size", true, 8 * kMiB, 2},
      {"tight: up to an eighth more", false, 8 * kMiB, 1},
      {"loose: the largest alone", true, 64 * kMiB, 1},
      {"none fits", true, 256 * kMiB, 0},
  };
  for (const Case& c : cases) {
    BufferPool pool(
        {.keep_bytes = kAll, .idle_keep_bytes = kAll, .wipe = false, .loose_fit = c.loose});
    BufferPool::Lease held = pool.take(kMiB);
    {
      std::vector<BufferPool::Lease> taken;
      for (const std::size_t mib : {1, 8, 12, 64}) taken.push_back(pool.take(mib * kMiB));
    }
    ASSERT_EQ(pool.free_buffers(), 4u) << c.label;
    pool.release_unfit(c.taker);
    EXPECT_EQ(pool.free_buffers(), c.kept) << c.label;
    EXPECT_EQ(pool.mapped_bytes(), kMiB + pool.free_bytes()) << c.label;  // the held one stays
    // What stayed serves takers of that size.
    const std::size_t before = pool.mapped_bytes();
    std::vector<BufferPool::Lease> served;
    for (std::size_t i = 0; i < c.kept; ++i) served.push_back(pool.take(c.taker));
    EXPECT_EQ(pool.mapped_bytes(), before) << c.label;
  }
}

TEST(BufferPool, AnUnusedPoolLetsItsFreeBuffersGo) {
  BufferPool pool(kLoose);
  pool.take(kMiB);
  EXPECT_EQ(pool.free_buffers(), 1u);
  // Used since the reading: kept; idle since: let go.
  std::uint64_t reading = pool.generation();
  pool.take(kMiB);
  pool.release_if_unused_since(reading);
  EXPECT_EQ(pool.free_buffers(), 1u);
  reading = pool.generation();
  pool.release_if_unused_since(reading);
  EXPECT_EQ(pool.free_buffers(), 0u);
  EXPECT_EQ(pool.mapped_bytes(), 0u);

  pool.take(kMiB);
  pool.release();
  EXPECT_EQ(pool.free_buffers(), 0u);
  EXPECT_EQ(pool.mapped_bytes(), 0u);
}

// The owner's idle release: one wait at a time, which waits again from each use it finds, lets
// the free buffers go once the pool went a whole wait unused, and ends when the pool goes first.
// The io_context runs until its work is done, so each run ends only when the wait has ended.
TEST(BufferPool, AnIdlePoolLetsItsFreeBuffersGoOnItsOwn) {
  using std::chrono::milliseconds;
  boost::asio::io_context io;
  BufferPool pool(kLoose);
  pool.take(kMiB);
  pool.release_when_idle(io.get_executor(), milliseconds(20));
  pool.release_when_idle(io.get_executor(), milliseconds(20));  // the running wait serves
  // A use before the wait ends: still kept after it, let go a whole wait later.
  boost::asio::steady_timer use(io, milliseconds(10));
  use.async_wait([&](boost::system::error_code) { pool.take(kMiB); });
  std::size_t kept_after_the_use = 0;
  boost::asio::steady_timer look(io, milliseconds(25));
  look.async_wait([&](boost::system::error_code) { kept_after_the_use = pool.free_buffers(); });
  io.run();
  EXPECT_EQ(kept_after_the_use, 1u);
  EXPECT_EQ(pool.free_buffers(), 0u);
  EXPECT_EQ(pool.mapped_bytes(), 0u);

  // The next use arms a wait of its own.
  pool.take(kMiB);
  pool.release_when_idle(io.get_executor(), milliseconds(20));
  io.restart();
  io.run();
  EXPECT_EQ(pool.free_buffers(), 0u);

  {
    BufferPool gone(kLoose);
    gone.take(kMiB);
    gone.release_when_idle(io.get_executor(), milliseconds(20));
  }
  io.restart();
  io.run();  // the wait of a pool that went first ends (else this run would never return)
}

// How many of the whole pages of bytes are in memory.
std::size_t resident_pages(std::span<const unsigned char> bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes.size() + page - 1) / page);
  EXPECT_EQ(mincore(const_cast<unsigned char*>(bytes.data()), bytes.size(), in.data()), 0);
  return static_cast<std::size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; }));
}

// A taker that faults a new buffer in itself gets it unfaulted and fresh; fault_in brings in
// each whole page of a part, the last one included, and a buffer that came back is not fresh.
TEST(BufferPool, ATakerMayFaultInANewBufferItselfInParts) {
  for (const BufferPool::Options& options : {kTight, kLoose}) {
    SCOPED_TRACE(options.huge_pages ? "huge pages" : "small pages");
    BufferPool pool(options);
    const std::size_t n = 8 * kMiB;
    BufferPool::Lease lease = pool.take(n, BufferPool::Faulting::by_caller);
    ASSERT_TRUE(lease.fresh());
    EXPECT_EQ(resident_pages(lease.bytes()), 0u);
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    fault_in(lease.bytes().subspan(n - 2 * kMiB));
    EXPECT_EQ(resident_pages(lease.bytes().subspan(n - 2 * kMiB)), 2 * kMiB / page);
    fault_in(lease.bytes().first(n - 2 * kMiB));
    EXPECT_EQ(resident_pages(lease.bytes()), n / page);
    EXPECT_TRUE(all_zero(lease.bytes()));
    lease.release();
    EXPECT_FALSE(pool.take(n, BufferPool::Faulting::by_caller).fresh());
    EXPECT_FALSE(pool.take(n).fresh());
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
