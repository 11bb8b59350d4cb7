/*
 * Picks the service base URL from ORVANTA_API_BASE after trimming trailing slashes. It falls back
 * to kDefaultApiBase when the value is unset, not UTF-8, not a URL or not https, and only the last
 * two cases log a warning.
 */
#include "lib/service_base.h"

#include "base/log.h"
#include "base/text.h"

namespace orvanta {

Url service_base_url(const EnvLookup& env) {
  const Url fallback = *parse_url(kDefaultApiBase);
  std::optional<std::string> value = env("ORVANTA_API_BASE");
  if (!value || !is_valid_utf8(*value)) return fallback;

  std::string text = *value;
  while (!text.empty() && text.back() == '/') text.pop_back();

  const std::optional<Url> url = parse_url(text);
  if (!url) {
    log::warn(log::Target::proxy, "ORVANTA_API_BASE is not a URL; using {}", kDefaultApiBase);
    return fallback;
  }
  if (url->scheme != "https") {
    log::warn(log::Target::proxy, "release builds require https; using {}", kDefaultApiBase);
    return fallback;
  }
  return *url;
}

}  // namespace orvanta
