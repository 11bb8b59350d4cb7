/*
 * Checks how secret-store items are named and kept apart. The service name is fixed per kind of
 * store, and the account is the base URL's host in lower case, with the port added only when it is
 * not the default. Session, device and cache stores over the same base are separate items, and so
 * are stores over different bases.
 */
#include "session/key_store.h"

#include <gtest/gtest.h>

#include "fakes/memory_key_store.h"

namespace orvanta {
namespace {

// Port 443 is dropped, the path is ignored and the host is lower-cased. An empty `Url` gives an
// empty account.
TEST(KeychainItemKey, AccountIsHostOrHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://files.example.com", "files.example.com"},
      {"https://files.example.com:443", "files.example.com"},
      {"https://files.example.com:8443/base", "files.example.com:8443"},
      {"https://Files.Example.com", "files.example.com"},
  };
  for (const auto& [base, account] : cases) {
    const KeychainItem item = keychain_item_key(*parse_url(base));
    EXPECT_EQ(item.service, "com.orvanta.desktop.session");
    EXPECT_EQ(item.account, account) << base;
  }
  EXPECT_EQ(keychain_item_key(Url{}).account, "");
}

TEST(KeyStores, ThreeServicesSeparateItemsPerBase) {
  testing::MemoryKeyStores stores;
  const Url base = *parse_url("https://files.example.com:8443");
  ASSERT_TRUE(session_key_store(stores, base)->save("cookie"));
  ASSERT_TRUE(device_key_store(stores, base)->save("{}"));
  ASSERT_TRUE(cache_key_store(stores, base)->save(std::string(64, 'a')));
  ASSERT_TRUE(session_key_store(stores, *parse_url("https://other.example.com"))->save("x"));
  // Four items: three kinds for one base, plus a session for another base.
  EXPECT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores.get({"com.orvanta.desktop.device", "files.example.com:8443"}), "{}");

  auto session = session_key_store(stores, base);
  ASSERT_TRUE(session->save("second"));  // replaces
  EXPECT_EQ(session->load()->view(), "second");
  session->remove();
  session->remove();  // nothing there: silent
  EXPECT_FALSE(session->load());
  // Stored bytes that are not valid UTF-8 load as nothing, not as a broken string.
  stores.put({"com.orvanta.desktop.session", "files.example.com:8443"}, "\xff\xfe");
  EXPECT_FALSE(session->load());  // not UTF-8
}

}  // namespace
}  // namespace orvanta
