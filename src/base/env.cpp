/*
 * Gives code a way to read environment variables, and turns ORVANTA_IDLE_LOCK_MINUTES into
 * minutes. idle_lock_minutes reads the variable through an injected lookup, and parse_idle_minutes
 * does all the checking.
 */
#include "base/env.h"

#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace orvanta {

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // The text is copied at once, because the pointer getenv returns can be invalidated by a later
    // change to the environment.
    return std::string(value);
  };
}

std::uint64_t parse_idle_minutes(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 10;
  if (!value) return kDefault;
  std::string_view text = trim_unicode(*value);
  // Only one '+' is stripped. A lone "+" leaves nothing and gives the default, and "++5" fails on
  // its second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying so the value cannot wrap. "18446744073709551616" gives 10 rather
    // than 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t idle_lock_minutes(const EnvLookup& env) {
  const std::optional<std::string> value = env("ORVANTA_IDLE_LOCK_MINUTES");
  if (!value) return parse_idle_minutes(std::nullopt);
  return parse_idle_minutes(std::string_view(*value));
}

}  // namespace orvanta
