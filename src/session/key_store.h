// The app's three secret-store items: the session cookie, the device record and the
// listing-cache key, each under its service name with the account set to the service's host
// (or host:port). The store itself is a platform interface (platform/key_store.h).
#pragma once

#include <memory>
#include <string_view>

#include "http/url.h"
#include "platform/key_store.h"

namespace orvanta {

inline constexpr std::string_view kSessionService = "com.orvanta.desktop.session";
inline constexpr std::string_view kDeviceService = "com.orvanta.desktop.device";
inline constexpr std::string_view kCacheService = "com.orvanta.desktop.cache";

// The session item for a base URL: the account is the host, or "host:port" when the URL names
// a port other than its scheme's default; no host gives the empty account.
KeychainItem keychain_item_key(const Url& base);

std::unique_ptr<KeyStore> session_key_store(KeyStoreFactory& factory, const Url& base);
std::unique_ptr<KeyStore> device_key_store(KeyStoreFactory& factory, const Url& base);
std::unique_ptr<KeyStore> cache_key_store(KeyStoreFactory& factory, const Url& base);

}  // namespace orvanta
