// The two settings that come from the environment: the service base URL and the idle-lock
// minutes. The environment is injected so that tests can set it per case.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"

namespace orvanta {

// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_environment();

// The service used when ORVANTA_API_BASE is missing or unusable. Always https.
inline constexpr std::string_view kDefaultApiBase = "https://app.orvanta.com";

// ORVANTA_API_BASE without its trailing slashes, or the default with one warning (target
// proxy) when it is no URL or not https. Unset (or not UTF-8) gives the default silently.
Url service_base_url(const EnvLookup& env);

// ORVANTA_IDLE_LOCK_MINUTES: an unsigned decimal with surrounding white space and an optional
// leading '+'; missing or invalid gives 10; 0 turns the idle lock off.
std::uint64_t idle_lock_minutes(const EnvLookup& env);
std::uint64_t parse_idle_minutes(std::optional<std::string_view> value);

}  // namespace orvanta
