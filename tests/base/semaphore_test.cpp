// The FIFO semaphore: arrival order, all-or-nothing requests, permits back on drop and on
// cancellation, and many tasks on a multi-threaded io_context.
#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <vector>

#include "fakes/manual_clock.h"
#include "fakes/stepped_io.h"

namespace orvanta::testing {
namespace {

asio::awaitable<Permits> take(Semaphore& sem, std::size_t n, std::vector<int>& order, int id) {
  Permits permits = co_await sem.acquire(n);
  order.push_back(id);
  co_return permits;
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  SteppedIo io;
  Semaphore sem(2);
  std::optional<Permits> held = sem.try_acquire(2);
  ASSERT_TRUE(held);
  std::vector<int> order;
  auto a = io.spawn(take(sem, 1, order, 1));
  auto b = io.spawn(take(sem, 1, order, 2));
  auto c = io.spawn(take(sem, 1, order, 3));
  io.step();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(sem.waiting(), 3u);
  EXPECT_FALSE(sem.try_acquire(1));

  held.reset();  // two permits back: the first two waiters, in order
  io.step();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  a->value->release();
  io.step();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c->value->count(), 1u);
  EXPECT_EQ(sem.available(), 0u);
  b->value.reset();
  c->value.reset();
  EXPECT_EQ(sem.available(), 2u);
}

// A large request behind small ones takes all its permits at once, and later small requests
// wait behind it rather than starving it; nobody holds part of a request, so nothing deadlocks.
TEST(Semaphore, ALargeRequestBehindSmallOnesIsAllOrNothing) {
  SteppedIo io;
  Semaphore sem(4);
  std::vector<int> order;
  auto small1 = io.spawn(take(sem, 3, order, 1));
  auto large = io.spawn(take(sem, 4, order, 2));
  auto small2 = io.spawn(take(sem, 1, order, 3));
  io.step();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(sem.available(), 1u);  // free, yet the next in line needs 4
  EXPECT_EQ(sem.waiting(), 2u);

  small1->value.reset();
  io.step();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(large->value->count(), 4u);
  EXPECT_EQ(sem.available(), 0u);

  large->value.reset();
  io.step();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available(), 3u);

  // A request above the capacity takes the whole capacity instead of waiting for ever.
  small2->value.reset();
  auto huge = io.spawn(take(sem, 10, order, 4));
  io.step();
  ASSERT_TRUE(huge->value);
  EXPECT_EQ(huge->value->count(), 4u);
}

TEST(Semaphore, ACancelledWaiterTakesNothingAndUnblocksThoseBehindIt) {
  SteppedIo io;
  Semaphore sem(4);
  std::optional<Permits> held = sem.try_acquire(2);
  std::vector<int> order;
  asio::cancellation_signal cancel;
  auto large = io.spawn(take(sem, 4, order, 1), &cancel);
  auto small = io.spawn(take(sem, 2, order, 2));
  io.step();
  EXPECT_TRUE(order.empty());

  cancel.emit(asio::cancellation_type::terminal);
  io.step();
  EXPECT_TRUE(large->threw);
  EXPECT_EQ(order, (std::vector<int>{2}));  // the head gave up, so the next one fits now
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 0u);
  held.reset();
  small->value.reset();
  EXPECT_EQ(sem.available(), 4u);
}

// A task that holds permits gives them back when it is cancelled at a later wait, as a fragment
// task aborted during its back-off does.
TEST(Semaphore, ACancelledTaskGivesItsPermitsBack) {
  SteppedIo io;
  ManualClock clock;
  Semaphore sem(256);
  asio::cancellation_signal cancel;
  auto task = [&]() -> asio::awaitable<bool> {
    Permits permits = co_await sem.acquire(9);
    co_await clock.wait_for(std::chrono::seconds(15));
    co_return true;
  };
  auto end = io.spawn(task(), &cancel);
  io.step();
  EXPECT_EQ(sem.available(), 247u);
  cancel.emit(asio::cancellation_type::terminal);
  io.step();
  EXPECT_TRUE(end->threw);
  EXPECT_EQ(sem.available(), 256u);
}

// Many tasks on four threads with requests of every size: never more permits out than exist,
// and every task finishes.
TEST(Semaphore, ManyTasksOnAMultiThreadedIoContext) {
  asio::thread_pool pool(4);
  Semaphore sem(5);
  std::atomic<int> out{0};
  std::atomic<int> worst{0};
  constexpr int kTasks = 400;
  auto task = [&](std::size_t n) -> asio::awaitable<bool> {
    Permits permits = co_await sem.acquire(n);
    const int now = out += static_cast<int>(n);
    int seen = worst.load();
    while (now > seen && !worst.compare_exchange_weak(seen, now)) {
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    out -= static_cast<int>(n);
    co_return true;
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(pool, task(1 + i % 5), asio::use_future));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
  EXPECT_LE(worst.load(), 5);
  EXPECT_EQ(sem.available(), 5u);
  pool.join();
}

}  // namespace
}  // namespace orvanta::testing
