// The bounded channel and the one-shot result slot: order, room, closing, deadlines on the
// manual clock, cancellation, and many tasks on a multi-threaded io_context.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/result_slot.h"
#include "fakes/manual_clock.h"
#include "fakes/stepped_io.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> send(Channel<std::string>& ch, std::string value) {
  co_return co_await ch.send(std::move(value));
}
asio::awaitable<std::optional<std::string>> receive(Channel<std::string>& ch) {
  co_return co_await ch.receive();
}

TEST(Channel, SendWaitsForRoomAndValuesKeepTheirOrder) {
  SteppedIo io;
  Channel<std::string> ch(2);
  auto s1 = io.spawn(send(ch, "a"));
  auto s2 = io.spawn(send(ch, "b"));
  auto s3 = io.spawn(send(ch, "c"));
  io.step();
  EXPECT_TRUE(s1->value && *s1->value);
  EXPECT_TRUE(s2->value && *s2->value);
  EXPECT_FALSE(s3->done());  // two queued: the third waits
  EXPECT_EQ(ch.size(), 2u);

  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = io.spawn(receive(ch));
    io.step();
    ASSERT_TRUE(r->value && *r->value);
    got.push_back(**r->value);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s3->value && *s3->value);

  auto waiting = io.spawn(receive(ch));  // empty: waits, then gets the next send directly
  io.step();
  EXPECT_FALSE(waiting->done());
  std::string d = "d";
  EXPECT_TRUE(ch.try_send(d));
  io.step();
  EXPECT_EQ(waiting->value, std::optional<std::string>("d"));
}

TEST(Channel, ClosingFailsSendersAndLetsReceiversDrain) {
  SteppedIo io;
  Channel<std::string> ch(1);
  auto queued = io.spawn(send(ch, "kept"));
  auto blocked = io.spawn(send(ch, "dropped"));
  io.step();
  EXPECT_FALSE(blocked->done());
  ch.close();
  io.step();
  EXPECT_EQ(blocked->value, std::optional<bool>(false));
  auto late = io.spawn(send(ch, "late"));
  auto first = io.spawn(receive(ch));
  auto second = io.spawn(receive(ch));
  io.step();
  EXPECT_EQ(late->value, std::optional<bool>(false));
  EXPECT_EQ(first->value, std::optional<std::optional<std::string>>("kept"));
  ASSERT_TRUE(second->value);
  EXPECT_FALSE(*second->value);

  // A receiver waiting when the channel closes gets nothing.
  Channel<std::string> empty(1);
  auto waiting = io.spawn(receive(empty));
  io.step();
  empty.close();
  io.step();
  ASSERT_TRUE(waiting->value);
  EXPECT_FALSE(*waiting->value);
}

// "The next request, or the deadline, whichever comes first", as the finalize batcher waits.
TEST(Channel, ReceiveUntilGivesUpAtTheDeadline) {
  SteppedIo io;
  ManualClock clock;
  Channel<std::string> ch(4);
  auto next = [&]() -> asio::awaitable<std::optional<std::string>> {
    co_return co_await ch.receive_until(clock, clock.deadline_in(40ms));
  };
  auto timed_out = io.spawn(next());
  io.step();
  clock.advance_ms(39);
  io.step();
  EXPECT_FALSE(timed_out->done());
  clock.advance_ms(1);
  io.step();
  ASSERT_TRUE(timed_out->value);
  EXPECT_FALSE(*timed_out->value);

  auto arrives = io.spawn(next());
  io.step();
  clock.advance_ms(10);
  auto sent = io.spawn(send(ch, "second"));
  io.step();
  EXPECT_EQ(arrives->value, std::optional<std::optional<std::string>>("second"));
  EXPECT_EQ(clock.armed(), 0u);  // the deadline went with the wait
  clock.advance_ms(100);
  io.step();
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, CancelledWaitsLoseNothing) {
  SteppedIo io;
  Channel<std::string> ch(1);
  asio::cancellation_signal cancel_receive;
  auto gone = io.spawn(receive(ch), &cancel_receive);
  io.step();
  cancel_receive.emit(asio::cancellation_type::terminal);
  io.step();
  EXPECT_TRUE(gone->threw);
  auto sent = io.spawn(send(ch, "x"));
  io.step();
  EXPECT_EQ(ch.size(), 1u);  // queued, not handed to the receiver that left
  EXPECT_EQ(ch.try_receive(), std::optional<std::string>("x"));

  auto fill = io.spawn(send(ch, "first"));
  asio::cancellation_signal cancel_send;
  auto blocked = io.spawn(send(ch, "never"), &cancel_send);
  io.step();
  cancel_send.emit(asio::cancellation_type::terminal);
  io.step();
  EXPECT_TRUE(blocked->threw);
  EXPECT_EQ(ch.try_receive(), std::optional<std::string>("first"));
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

// Four producers and one consumer on four threads through a channel of two places.
TEST(Channel, ManyTasksOnAMultiThreadedIoContext) {
  asio::thread_pool pool(4);
  Channel<int> ch(2);
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto produce = [&](int base) -> asio::awaitable<bool> {
    for (int i = 0; i < kEach; ++i) {
      if (!co_await ch.send(base + i)) co_return false;
    }
    co_return true;
  };
  auto consume = [&]() -> asio::awaitable<long> {
    long sum = 0;
    for (int n = 0; n < kProducers * kEach; ++n) {
      std::optional<int> v = co_await ch.receive();
      if (!v) break;
      sum += *v;
    }
    co_return sum;
  };
  auto total = asio::co_spawn(pool, consume(), asio::use_future);
  std::vector<std::future<bool>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(pool, produce(p * kEach), asio::use_future));
  }
  for (auto& p : producers) EXPECT_TRUE(p.get());
  const long n = kProducers * kEach;
  EXPECT_EQ(total.get(), n * (n - 1) / 2);
  pool.join();
}

TEST(ResultSlot, OneValueOrTheNewsThatNoneWillCome) {
  SteppedIo io;
  auto wait = [](ResultReceiver<std::string> r) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await r.receive();
  };

  {  // answered from another thread, as the main thread answers a route
    auto [sender, receiver] = make_result_slot<std::string>();
    auto got = io.spawn(wait(std::move(receiver)));
    io.step();
    std::thread([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send("answer")); }).join();
    io.step();
    EXPECT_EQ(got->value, std::optional<std::optional<std::string>>("answer"));
  }
  {  // the sender went away without answering
    auto [sender, receiver] = make_result_slot<std::string>();
    auto got = io.spawn(wait(std::move(receiver)));
    io.step();
    { ResultSender<std::string> dropped = std::move(sender); }
    io.step();
    ASSERT_TRUE(got->value);
    EXPECT_FALSE(*got->value);
  }
  {  // the receiver went away: the sender is told, and its value goes nowhere
    auto [sender, receiver] = make_result_slot<std::string>();
    EXPECT_FALSE(sender.abandoned());
    { ResultReceiver<std::string> dropped = std::move(receiver); }
    EXPECT_TRUE(sender.abandoned());
    EXPECT_FALSE(sender.send("late"));
  }
  {  // answered before anyone waits; a second answer is refused
    auto [sender, receiver] = make_result_slot<std::string>();
    EXPECT_TRUE(sender.send("early"));
    EXPECT_FALSE(sender.send("twice"));
    auto got = io.spawn(wait(std::move(receiver)));
    io.step();
    EXPECT_EQ(got->value, std::optional<std::optional<std::string>>("early"));
  }
}

}  // namespace
}  // namespace orvanta::testing
