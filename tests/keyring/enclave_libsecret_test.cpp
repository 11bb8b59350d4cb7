// The device key's wrapping key in the real secret store (a private keyring): a key made in
// one run still signs in the next, and the wrapping key is an item of its own.
#include <gtest/gtest.h>

#include "device/enclave_keys.h"
#include "fakes/owner_auth_double.h"
#include "platform/linux/key_store_libsecret.h"

namespace orvanta::platform::linux_shell {
namespace {

TEST(EnclaveOnTheSecretStore, AKeyOutlivesTheRunThatMadeIt) {
  LibsecretKeyStores stores;
  testing::ScriptedOwnerAuth presence;
  stores.open({std::string(kWrappingKeyService), ""})->remove();

  DeviceKey key;
  {
    EnclavePlatform platform(presence, stores);
    auto made = EnclaveKeys{}.se_create_key();
    ASSERT_TRUE(made) << made.error();
    key = *made;
  }
  auto stored = stores.open({std::string(kWrappingKeyService), ""})->load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 64u);  // 32 bytes as hexadecimal digits, never in the handle

  EnclavePlatform next_run(presence, stores);
  auto signature = EnclaveKeys{}.se_sign(key.handle, "challenge", "sign in to Orvanta");
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_EQ(presence.calls(), 1u);

  // Without the wrapping key, every handle is dead.
  stores.open({std::string(kWrappingKeyService), ""})->remove();
  EXPECT_EQ(EnclaveKeys{}.se_sign(key.handle, "challenge", "r").error().kind,
            SignError::key_unusable);
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
