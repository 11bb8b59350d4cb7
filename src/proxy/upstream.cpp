/*
 * Builds the shared Upstream. The client header and user agent come from the app version and OS
 * name, and each HTTP client gets its own settings. make_upstream creates the cookie store first
 * so the API client's options can share it. It then builds both clients through the given factory
 * and stops at the first failure.
 */
#include "proxy/upstream.h"

#include <fmt/format.h>
#include <chrono>

namespace orvanta {

using namespace std::chrono_literals;

std::string client_header_value() {
  return fmt::format("desktop/{} ({})", kAppVersion, kOsName);
}

std::string user_agent() {
  return fmt::format("OrvantaDesktop/{} ({})", kAppVersion, kOsName);
}

http::ClientOptions api_client_options(std::shared_ptr<http::CookieJar> jar,
                                       const http::TransportOptions& transport) {
  http::ClientOptions o;
  o.user_agent = user_agent();
  o.connect_timeout = 15s;
  o.tcp_keepalive = 15s;
  // libcurl has no HTTP/2 pings of their own; its connection upkeep is the nearest thing.
  o.upkeep_interval = 10s;
  o.cookies = std::move(jar);
  o.transport = transport;
  return o;
}

http::ClientOptions storage_client_options(const http::TransportOptions& transport) {
  http::ClientOptions o;
  o.user_agent = user_agent();
  o.connect_timeout = 15s;
  o.max_idle_age = 10s;
  o.transport = transport;
  return o;
}

Result<Upstream> make_upstream(Url base, const ClientFactory& factory, const Clock& clock,
                               const http::TransportOptions& transport) {
  Upstream up;
  up.base = std::move(base);
  up.client_header = client_header_value();
  // Made before the API client so its options hold the same store that Upstream exposes.
  up.cookie_jar = std::make_shared<http::CookieJar>(clock);
  auto api = factory(api_client_options(up.cookie_jar, transport));
  // On failure the storage client is never built.
  if (!api) return fail("api client builds: " + api.error());
  up.api_client = std::move(*api);
  auto storage = factory(storage_client_options(transport));
  if (!storage) return fail("s3 client builds: " + storage.error());
  up.storage_client = std::move(*storage);
  return up;
}

}  // namespace orvanta
