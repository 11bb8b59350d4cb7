// The service base URL, from the environment at start-up.
#pragma once

#include <string_view>

#include "base/env.h"
#include "http/url.h"

namespace orvanta {

// The service used when ORVANTA_API_BASE is missing or unusable. Always https.
inline constexpr std::string_view kDefaultApiBase = "https://app.orvanta.com";

// ORVANTA_API_BASE without its trailing slashes, or the default with one warning (target
// proxy) when it is no URL or not https. Unset (or not UTF-8) gives the default silently.
Url service_base_url(const EnvLookup& env);

}  // namespace orvanta
