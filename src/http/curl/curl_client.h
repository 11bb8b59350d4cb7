// The libcurl transport behind HttpClient. This header is curl-free: the executable and the
// tests include it to make clients; nothing else does.
#pragma once

#include <memory>

#include "http/client.h"

namespace orvanta::http {

// A client with its own connection pool and its own transfer thread (see curl_engine.h).
// Fails only when libcurl cannot be set up.
Result<std::shared_ptr<HttpClient>> make_curl_client(const ClientOptions& options);

}  // namespace orvanta::http
