#include "platform/linux/key_store_libsecret.h"

#include <gtest/gtest.h>

#include "session/key_store.h"

namespace orvanta::platform::linux_shell {
namespace {

TEST(LibsecretKeyStore, SaveLoadReplaceDelete) {
  LibsecretKeyStores stores;
  const Url base = *parse_url("https://files.orvanta.test:8443");
  auto session = session_key_store(stores, base);
  auto device = device_key_store(stores, base);
  session->remove();
  EXPECT_FALSE(session->load());

  ASSERT_TRUE(session->save("orv_session=abc; other=1"));
  ASSERT_TRUE(device->save(R"({"device_id":"d"})"));
  EXPECT_EQ(session->load()->view(), "orv_session=abc; other=1");
  EXPECT_EQ(device->load()->view(), R"({"device_id":"d"})");  // a separate item

  ASSERT_TRUE(session->save("orv_session=def"));  // replaces, no duplicate item
  EXPECT_EQ(session->load()->view(), "orv_session=def");

  // Another account on the same service is another item.
  auto other = session_key_store(stores, *parse_url("https://files.orvanta.test"));
  EXPECT_FALSE(other->load());

  session->remove();
  session->remove();  // deleting nothing is silent
  EXPECT_FALSE(session->load());
  EXPECT_TRUE(device->load());
  device->remove();
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
