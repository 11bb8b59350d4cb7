// The retry waits: the doubling delay up to its cap, and the random part's range.
#include <gtest/gtest.h>

#include <set>

#include "base/backoff.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromTheFirstDelayUpToTheCap) {
  constexpr Backoff b{milliseconds(400), milliseconds(8000)};
  const struct {
    unsigned retry;
    milliseconds delay;
  } cases[] = {{0, milliseconds(400)},  {1, milliseconds(800)},
               {4, milliseconds(6400)}, {5, milliseconds(8000)},
               {6, milliseconds(8000)}, {4'000'000'000u, milliseconds(8000)}};
  for (const auto& c : cases) EXPECT_EQ(b.delay(c.retry), c.delay) << c.retry;
  // A cap that is no power-of-two step of the first delay is met exactly.
  EXPECT_EQ((Backoff{milliseconds(400), milliseconds(15'000)}.delay(6)), milliseconds(15'000));
}

TEST(Backoff, JitterStaysWithinItsRangeAndVaries) {
  EXPECT_EQ(jitter(milliseconds(0)), milliseconds(0));
  EXPECT_EQ(jitter(milliseconds(-5)), milliseconds(0));
  std::set<long long> seen;
  for (int i = 0; i < 2000; ++i) {
    const milliseconds j = jitter(milliseconds(3));
    ASSERT_GE(j.count(), 0);
    ASSERT_LE(j.count(), 3);
    seen.insert(j.count());
  }
  EXPECT_EQ(seen.size(), 4u);  // both ends included
}

}  // namespace
}  // namespace orvanta
