// Reading the environment, injected so that tests can set it per case, and the idle-lock
// minutes that come from it. (The service base URL is read in lib/service_base.h.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_environment();

// ORVANTA_IDLE_LOCK_MINUTES: an unsigned decimal with surrounding white space and an optional
// leading '+'; missing or invalid gives 10; 0 turns the idle lock off.
std::uint64_t idle_lock_minutes(const EnvLookup& env);
std::uint64_t parse_idle_minutes(std::optional<std::string_view> value);

}  // namespace orvanta
