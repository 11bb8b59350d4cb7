/*
 * Checks that run_on_stack runs its callback on a thread whose stack, read back through the
 * pthread attributes, is at least the requested size. It also checks that a failed Status, a
 * thrown exception's message and a stack size the system refuses all come back as the returned
 * error.
 */
#include "lib/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace orvanta {
namespace {

TEST(RunOnStack, RunsWithTheRequestedStackAndCarriesFailures) {
  std::size_t seen = 0;
  ASSERT_TRUE(run_on_stack(kConfigStackBytes, [&]() -> Status {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    return {};
  }));
  EXPECT_GE(seen, kConfigStackBytes);

  EXPECT_EQ(run_on_stack(kConfigStackBytes, [] { return Status(fail("bad config")); }).error(),
            "bad config");
  EXPECT_EQ(
      run_on_stack(kConfigStackBytes, []() -> Status { throw std::runtime_error("boom"); }).error(),
      "boom");
  // A stack size the system refuses.
  EXPECT_EQ(run_on_stack(1, [] { return Status{}; }).error(),
            "unable to create thread with 0MiB stack");
}

}  // namespace
}  // namespace orvanta
