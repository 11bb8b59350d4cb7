// XScreenSaver's idle time for real under Xvfb: it grows while nothing happens, and input
// (xdotool moving the pointer) resets it.
#include "platform/linux/idle_time_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fakes/skip.h"

namespace orvanta::platform::linux_shell {
namespace {

TEST(X11IdleTime, GrowsAndInputResetsIt) {
  if (std::getenv("DISPLAY") == nullptr)
    ORVANTA_SKIP_WITHOUT("an X display (DISPLAY; run under xvfb-run)");
  if (std::system("command -v xdotool >/dev/null") != 0) ORVANTA_SKIP_WITHOUT("xdotool");
  // Made and read on one thread, as the idle-lock thread does.
  std::unique_ptr<IdleTime> idle = x11_idle_time();
  ASSERT_NE(idle, nullptr);
  ASSERT_EQ(std::system("xdotool mousemove 10 10"), 0);
  const std::optional<double> first = idle->seconds_since_input();
  ASSERT_TRUE(first);
  // Waits for the state, not for a time: the idle time grows past a quarter second.
  std::optional<double> later = first;
  while (later && *later < *first + 0.25) {
    std::this_thread::yield();
    later = idle->seconds_since_input();
  }
  ASSERT_TRUE(later);
  ASSERT_EQ(std::system("xdotool mousemove 200 200"), 0);
  const std::optional<double> after_input = idle->seconds_since_input();
  ASSERT_TRUE(after_input);
  EXPECT_LT(*after_input, *later);
}

TEST(X11IdleTime, NoDisplayGivesNoSource) {
  EXPECT_EQ(x11_idle_time(":4097"), nullptr);
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
