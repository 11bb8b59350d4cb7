/*
 * Builds the secret-store items for a base URL. keychain_item_key derives the account from the
 * host and port, and each of the three openers copies that item, swaps in its own service name and
 * asks the factory to open it.
 */
#include "session/key_store.h"

namespace orvanta {

KeychainItem keychain_item_key(const Url& base) {
  std::string account = base.host;
  // A port is appended only to a non-empty host: host h with port 8443 gives the account "h:8443",
  // while an empty host stays the empty account whatever the port.
  if (!account.empty() && base.port) account += ":" + std::to_string(*base.port);
  return KeychainItem{std::string(kSessionService), std::move(account)};
}

namespace {
std::unique_ptr<KeyStore> open_service(KeyStoreFactory& factory, const Url& base,
                                       std::string_view service) {
  KeychainItem item = keychain_item_key(base);
  // Only the service differs between the three items; all of them share the same account.
  item.service = std::string(service);
  return factory.open(std::move(item));
}
}  // namespace

std::unique_ptr<KeyStore> session_key_store(KeyStoreFactory& factory, const Url& base) {
  return open_service(factory, base, kSessionService);
}

std::unique_ptr<KeyStore> device_key_store(KeyStoreFactory& factory, const Url& base) {
  return open_service(factory, base, kDeviceService);
}

std::unique_ptr<KeyStore> cache_key_store(KeyStoreFactory& factory, const Url& base) {
  return open_service(factory, base, kCacheService);
}

}  // namespace orvanta
