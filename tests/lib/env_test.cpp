/*
 * Checks how service_base_url and idle_lock_minutes read their settings from a fake environment
 * built from a map. Each table row gives a variable value, or none, and the result it must
 * produce. For the base URL, a row also gives the single warning line the captured log must hold,
 * and an empty warning means the log must stay empty.
 */
#include "lib/service_base.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/env.h"

#include "fakes/log_capture.h"

namespace orvanta {
namespace {

using testing::env_of;

// One row of the base URL table. A value of nullopt leaves the variable out of the map entirely,
// which is a different case from the empty-string row that sets it to empty.
struct BaseCase {
  std::optional<std::string> value;
  std::string expected;
  std::string warning;  // empty: none
};

TEST(ServiceBaseUrl, EnvironmentCases) {
  // The fallback is the default base with a trailing slash added, while warnings name it without
  // one. The rows show that trailing slashes collapse to one at the root ("///") but are dropped
  // after a path ("/base/").
  const std::string fallback = std::string(kDefaultApiBase) + "/";
  const std::string named(kDefaultApiBase);
  const std::vector<BaseCase> cases = {
      {std::nullopt, fallback, ""},
      {"", fallback, "ORVANTA_API_BASE is not a URL; using " + named},
      {"not a url", fallback, "ORVANTA_API_BASE is not a URL; using " + named},
      {"http://files.example.com", fallback, "release builds require https; using " + named},
      {"https://files.example.com///", "https://files.example.com/", ""},
      {"https://files.example.com:8443/base/", "https://files.example.com:8443/base", ""},
      {std::string("https://files.example.com/\xff"), fallback, ""},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one row's warning out of the next row's check.
    testing::LogCapture log;
    std::map<std::string, std::string> vars;
    if (c.value) vars["ORVANTA_API_BASE"] = *c.value;
    const Url url = service_base_url(env_of(vars));
    EXPECT_EQ(url.text(), c.expected) << c.value.value_or("(unset)");
    const auto messages = log.messages();
    if (c.warning.empty()) {
      EXPECT_TRUE(messages.empty()) << c.value.value_or("(unset)");
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], "WARN orvanta_desktop_lib::proxy: " + c.warning);
    }
  }
}

// A value may have surrounding whitespace and one leading plus sign, and zero is taken as given.
// Anything else falls back to 10: a minus sign, an inner space, a unit suffix, a lone sign, or a
// value above the 64-bit maximum.
TEST(IdleLockMinutes, EnvironmentCases) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 10},
      {" 15 ", 15},
      {"\t15\n", 15},
      {"+15", 15},
      {"0", 0},
      {"-1", 10},
      {"+", 10},
      {"-", 10},
      {"15m", 10},
      {"", 10},
      {"1 5", 10},
      {"++15", 10},
      {"18446744073709551615", 18446744073709551615ull},
      {"99999999999999999999", 10},  // twenty nines overflow
  };
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["ORVANTA_IDLE_LOCK_MINUTES"] = *value;
    EXPECT_EQ(idle_lock_minutes(env_of(vars)), expected) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace orvanta
