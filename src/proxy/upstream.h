// Upstream: the service base URL, the client header, the shared cookie store and the two HTTP
// clients (the API client with the store, the storage client without cookies). Made once at
// start-up; copies share the store and both clients, and any thread may use them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "assets/app_config.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/client.h"
#include "http/cookie_jar.h"
#include "http/url.h"

namespace orvanta {

// The operating-system name the service knows this client by.
inline constexpr std::string_view kOsName = "macos";
inline constexpr std::string_view kClientHeaderName = "x-orvanta-client";

// "desktop/1.0.3 (macos)"
std::string client_header_value();
// "OrvantaDesktop/1.0.3 (macos)"
std::string user_agent();

struct Upstream {
  Url base;
  std::string client_header;  // sent as x-orvanta-client
  std::shared_ptr<http::CookieJar> cookie_jar;
  std::shared_ptr<http::HttpClient> api_client;      // sends and fills cookie_jar
  std::shared_ptr<http::HttpClient> storage_client;  // no cookies
};

// The two clients' settings. TCP keep-alive 15 s and HTTP/2 upkeep every 10 s on the API client;
// idle connections reused for at most 10 s on the storage client; a 15 s connect time-out and
// no whole-request time-out on both.
http::ClientOptions api_client_options(std::shared_ptr<http::CookieJar> jar,
                                       const http::TransportOptions& transport);
http::ClientOptions storage_client_options(const http::TransportOptions& transport);

// Makes one HTTP client (the executable and tests pass make_curl_client).
using ClientFactory =
    std::function<Result<std::shared_ptr<http::HttpClient>>(const http::ClientOptions&)>;

// An empty cookie store on clock, and both clients from factory. transport is for tests only.
// Fails with "api client builds: ..." or "s3 client builds: ...".
Result<Upstream> make_upstream(Url base, const ClientFactory& factory, const Clock& clock,
                               const http::TransportOptions& transport = {});

}  // namespace orvanta
