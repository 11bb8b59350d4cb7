/*
 * Tests the GLib dispatcher, run_on_main_thread and MainThreadRef. Closures posted to a
 * GlibMainThread run in posting order on the thread that built it, and only while that thread
 * iterates the default GLib context. run_on_main_thread runs its closure inline when called on the
 * main thread; from another thread it posts the closure and blocks until the closure has run or
 * has been destroyed unrun, giving an empty optional in the second case. close destroys queued
 * closures and makes later posts fail. QueueingMainThread is a fake that only queues, so a test
 * decides whether a closure runs or is dropped.
 */
#include "platform/linux/main_thread_glib.h"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bounded_wait.h"
#include "pump_until.h"

namespace orvanta::platform::linux_shell {
namespace {

// The test thread is the main thread: it made the dispatcher and runs the default context.

TEST(GlibMainThread, ClosuresPostedFromOtherThreadsRunOnTheMainThreadInOrder) {
  // Built on the test thread, so that thread is the one is_main_thread reports as main.
  GlibMainThread main;
  std::vector<int> order;  // touched on the main thread only
  std::vector<bool> on_main;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(main.post([&, i] {
        order.push_back(i);
        on_main.push_back(main.is_main_thread());
      }));
    }
  });
  poster.join();
  // Joining the poster first means all 50 closures are queued before any runs, because nothing
  // runs until the test thread pumps the context.
  ASSERT_TRUE(pump_until([&] { return order.size() == 50; }));
  // Closures must come out in posting order, 0 through 49.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(std::count(on_main.begin(), on_main.end(), true), 50);
}

TEST(GlibMainThread, RunOnMainThreadIsInlineOnTheMainThread) {
  GlibMainThread main;
  // On the main thread the closure runs at once, so the value is there without any context
  // iteration.
  const auto value = run_on_main_thread(main, [] { return 7; });  // no iteration needed
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
}

TEST(GlibMainThread, RunOnMainThreadFromAnotherThreadWaitsForTheResult) {
  GlibMainThread main;
  std::optional<std::thread::id> ran_on;
  std::atomic<bool> finished = false;
  std::optional<int> got;
  std::thread caller([&] {
    // The caller thread blocks here until the main thread has run the closure; value_or(-1) would
    // turn a refused or dropped closure into -1.
    got = run_on_main_thread(main, [&] {
            ran_on = std::this_thread::get_id();
            return 42;
          }).value_or(-1);
    finished = true;
    // Wakes an iteration that may be blocked on the test thread, so the finished flag gets checked
    // again.
    g_main_context_wakeup(nullptr);
  });
  ASSERT_TRUE(pump_until([&] { return finished.load(); }));
  caller.join();
  EXPECT_EQ(got, 42);
  // The closure ran on the test thread, not on the caller thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GlibMainThread, CloseDestroysQueuedClosuresUnrun) {
  GlibMainThread main;
  bool ran = false;
  // The closure's capture holds the only other reference, so the weak_ptr expiring shows the
  // closure was destroyed, not just left unrun.
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> watch = witness;
  ASSERT_TRUE(main.post([&ran, witness] { ran = true; }));
  // Drops the test's own reference, leaving the closure's copy as the last one.
  witness.reset();
  main.close();
  // close has already destroyed the queued closure, before any iteration.
  EXPECT_TRUE(watch.expired());
  // Drains whatever is still pending without blocking; the closure must not appear.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

TEST(GlibMainThread, PostAfterCloseIsRefusedAndDestroysTheClosure) {
  GlibMainThread main;
  main.close();
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> watch = witness;
  // A refused post returns false and still destroys its closure, as the expired weak_ptr shows.
  EXPECT_FALSE(main.post([witness] {}));
  witness.reset();
  EXPECT_TRUE(watch.expired());
  std::optional<std::optional<int>> got;
  // After close, a waiter on another thread returns at once with an empty optional instead of
  // blocking.
  std::thread caller([&] { got = run_on_main_thread(main, [] { return 1; }); });
  caller.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(GlibMainThread, AThrowingClosureDoesNotStopTheOthers) {
  GlibMainThread main;
  bool after = false;
  // The exception is contained within that one closure; the next closure still runs.
  ASSERT_TRUE(main.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(main.post([&] { after = true; }));
  ASSERT_TRUE(pump_until([&] { return after; }));
}

// A main thread that only queues: the test decides when closures run or are dropped.
class QueueingMainThread final : public MainThread {
 public:
  // Every post succeeds, and each one wakes any take waiting for a closure.
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    posted_.notify_all();
    return true;
  }
  // Never the main thread, so run_on_main_thread always posts and waits instead of running inline.
  bool is_main_thread() const override { return false; }
  // Waits, within the helper's limit, for a posted closure, then returns the first one and
  // discards any others.
  std::function<void()> take() {
    std::unique_lock lock(mutex_);
    testing::wait_within(
        posted_, lock, [&] { return !queue_.empty(); }, "a posted closure");
    auto task = std::move(queue_.front());
    queue_.clear();
    return task;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> queue_;
};

TEST(RunOnMainThread, AWaiterWakesWhenItsClosureIsDroppedUnrun) {
  QueueingMainThread main;
  std::optional<std::optional<int>> got;
  std::thread waiter([&] { got = run_on_main_thread(main, [] { return 1; }); });
  // Assigning nullptr destroys the taken closure without running it; this must wake the waiter
  // with an empty result.
  main.take() = nullptr;  // dropped without running
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(RunOnMainThread, AWaiterGetsTheValueOnceItsClosureRan) {
  QueueingMainThread main;
  std::optional<std::optional<std::string>> got;
  std::thread waiter([&] { got = run_on_main_thread(main, [] { return std::string("ran"); }); });
  auto task = main.take();
  // Runs the closure, then destroys it; the waiter must get the value and not treat the
  // destruction as a drop.
  task();
  task = nullptr;
  waiter.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "ran");
}

// Weak-reference callback: records the thread on which the object was finalized.
void mark_finalized(gpointer data, GObject*) {
  auto* where = static_cast<std::optional<std::thread::id>*>(data);
  *where = std::this_thread::get_id();
}

TEST(MainThreadRef, ReleasedOffTheMainThreadIsUnrefdOnTheMainThread) {
  auto main = std::make_shared<GlibMainThread>();
  std::optional<std::thread::id> finalized_on;
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(object, mark_finalized, &finalized_on);
  {
    MainThreadRef ref(main, object);
    // The ref is moved into another thread and reset there, so the final unref has to be sent to
    // the main thread.
    std::thread([ref = std::move(ref)]() mutable { ref.reset(); }).join();
  }
  // The object is not finalized yet, because the main context has not been iterated.
  EXPECT_FALSE(finalized_on);
  ASSERT_TRUE(pump_until([&] { return finalized_on.has_value(); }));
  EXPECT_EQ(finalized_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
