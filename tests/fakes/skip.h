// A test that cannot run here for want of a tool says which tool. Where CI=true (the CI run,
// whose set-up script installs every tool) the want is a fault of the machine, so the test
// fails instead of passing as skipped.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvanta::testing {

inline bool ci_needs_every_tool() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline std::string missing_tool_text(std::string_view tool) {
  return std::string(tool) + " is missing" +
         (ci_needs_every_tool() ? "; CI=true, where the set-up script installs it, so this fails"
                                : "; skipped");
}

// For a test program's main: prints why and gives the exit status, 77 (skipped) or, under
// CI=true, 1.
inline int missing_tool(std::string_view tool) {
  std::fprintf(stderr, "smoke: %s\n", missing_tool_text(tool).c_str());
  return ci_needs_every_tool() ? 1 : 77;
}

}  // namespace orvanta::testing

// In a GoogleTest body: skips naming the tool, or fails under CI=true.
#define ORVANTA_SKIP_WITHOUT(tool)                               \
  do {                                                           \
    if (::orvanta::testing::ci_needs_every_tool()) {             \
      FAIL() << ::orvanta::testing::missing_tool_text(tool);     \
    }                                                            \
    GTEST_SKIP() << ::orvanta::testing::missing_tool_text(tool); \
  } while (false)
