// The device-key module for real: keys made and sealed with OpenSSL, signatures checked with
// OpenSSL, a presence double standing in for the owner's prompt and an in-memory secret store.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "device/enclave_keys.h"
#include "fakes/memory_key_store.h"
#include "fakes/owner_auth_double.h"
#include "secure_enclave/device_name.h"
#include "secure_enclave/orvanta_se.h"

namespace orvanta {
namespace {

using platform::AuthOutcome;
using testing::MemoryKeyStores;
using testing::ScriptedOwnerAuth;

// Verifies a DER ECDSA P-256 signature over SHA-256 of message by the 65-byte public key.
bool verifies(const std::vector<unsigned char>& pub, std::string_view message,
              const std::vector<unsigned char>& der) {
  // The key is rebuilt from two parameters, the curve name "prime256v1" and the raw 65-byte point,
  // so the uncompressed key the module returns can be checked as it is, with no DER wrapping.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // If fromdata fails, key stays null and the && chain below is false before the digest context is
  // used.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes the message with SHA-256 itself and checks the DER signature in one
  // call; only a return of exactly 1 counts, because 0 means a bad signature and a negative value
  // means an error.
  const bool ok =
      key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, der.data(), der.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Everything is freed in reverse order of creation, whatever the outcome above.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// The members are declared in this order for a reason: stores and presence are built before the
// platform that is given both, and they are destroyed after it. keys is built from nothing and
// reaches the module only while an EnclavePlatform exists; UnavailableWithoutItsPlatform shows
// that with none alive, the module reports unavailable.
struct Module {
  MemoryKeyStores stores;
  ScriptedOwnerAuth presence;
  // A unique_ptr lets a test tear the platform down and build it again in the middle of a test.
  std::unique_ptr<EnclavePlatform> platform = std::make_unique<EnclavePlatform>(presence, stores);
  EnclaveKeys keys;
};

TEST(Enclave, CreateSignVerify) {
  Module m;
  // This holds only because m.platform is alive.
  ASSERT_TRUE(m.keys.se_available());
  auto key = m.keys.se_create_key();
  ASSERT_TRUE(key) << key.error();
  // The handle is always ORV_SE_HANDLE_BYTES long. The public key is an uncompressed P-256 point:
  // 0x04, then 32 bytes of X and 32 of Y, which makes 65.
  EXPECT_EQ(key->handle.size(), std::size_t{ORV_SE_HANDLE_BYTES});
  ASSERT_EQ(key->public_key.size(), 65u);
  EXPECT_EQ(key->public_key[0], 0x04);
  // The wrapping key went to the secret store, not the handle.
  EXPECT_TRUE(m.stores.get({std::string(kWrappingKeyService), ""}).has_value());

  const std::string message = "orvanta-desktop-sign-in-v1dev_1:abc";
  // The third argument is the reason shown at the presence prompt. presence.reasons() records it
  // below.
  auto signature = m.keys.se_sign(key->handle, message, "sign in to Orvanta");
  ASSERT_TRUE(signature) << signature.error().message;
  // A DER ECDSA P-256 signature is at most 72 bytes: a 2-byte sequence header plus two integers of
  // up to 33 bytes, each with a 2-byte header (2 + 2 × 35).
  EXPECT_LE(signature->size(), 72u);
  EXPECT_EQ((*signature)[0], 0x30);  // a DER sequence
  EXPECT_TRUE(verifies(key->public_key, message, *signature));
  // Adding one byte to the message must break verification, so the signature covers the whole
  // message.
  EXPECT_FALSE(verifies(key->public_key, message + "x", *signature));
  // Exactly one prompt was shown, so making a key asks nothing of the owner.
  EXPECT_EQ(m.presence.reasons(), std::vector<std::string>{"sign in to Orvanta"});

  // A second key is sealed under the same wrapping key and differs.
  auto second = m.keys.se_create_key();
  ASSERT_TRUE(second);
  EXPECT_NE(second->public_key, key->public_key);
  // There is still one store entry after two keys, so the second creation reused the saved
  // wrapping key.
  EXPECT_EQ(m.stores.size(), 1u);
}

TEST(Enclave, ForeignOrDamagedHandlesFailWithoutAPrompt) {
  Module m;
  auto key = m.keys.se_create_key();
  ASSERT_TRUE(key);

  // Sealed on another machine: another wrapping key.
  std::vector<unsigned char> foreign;
  {
    // The first platform goes before `other` is built, so `other` is the only platform while it
    // seals its handle, with its own empty store and so a new wrapping key.
    m.platform.reset();
    Module other;
    foreign = other.keys.se_create_key().value().handle;
  }
  // The new platform uses the original store and presence, so the first key's wrapping key is
  // found again.
  m.platform = std::make_unique<EnclavePlatform>(m.presence, m.stores);

  std::vector<std::vector<unsigned char>> bad = {foreign, {}, {1, 2, 3}};
  // The low bit is flipped at the first byte, at three inner offsets and at the last byte. Every
  // variant must be refused.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{90}, std::size_t{120},
                         key->handle.size() - 1}) {
    auto damaged = key->handle;
    damaged[at] ^= 0x01;
    bad.push_back(damaged);
  }
  auto longer = key->handle;
  longer.push_back(0);
  bad.push_back(longer);
  for (const auto& handle : bad) {
    auto signature = m.keys.se_sign(handle, "message", "sign in to Orvanta");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().kind, SignError::key_unusable);
  }
  // No bad handle reached the prompt: handles are rejected before the owner is asked.
  EXPECT_EQ(m.presence.calls(), 0u);
  // This shows the failures came from the handles, not from a broken module after the platform
  // swap.
  EXPECT_TRUE(m.keys.se_sign(key->handle, "message", "r"));  // the real one still works
}

TEST(Enclave, PresenceAnswers) {
  struct Case {
    AuthOutcome answer;
    std::int64_t code;
    SignError kind;
  };
  Module m;
  auto key = m.keys.se_create_key().value();
  for (const Case& c : {Case{AuthOutcome::cancelled, ORV_SE_CANCELLED, SignError::cancelled},
                        Case{AuthOutcome::failed, ORV_SE_NOT_MATCHED, SignError::not_matched},
                        Case{AuthOutcome::unavailable, ORV_SE_FAILED, SignError::other}}) {
    m.presence.answer(c.answer);
    std::array<std::uint8_t, 128> sig{};
    // The C entry point gives the raw code for the answer, and the wrapper below gives its
    // SignError kind.
    EXPECT_EQ(
        orv_se_sign(key.handle.data(), static_cast<std::int64_t>(key.handle.size()),
                    reinterpret_cast<const std::uint8_t*>("m"), 1, "r", sig.data(), sig.size()),
        c.code);
    auto signed_ = m.keys.se_sign(key.handle, "m", "r");
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error().kind, c.kind);
  }
  // The last scripted answer (unavailable) still holds. The message carries the raw code, and -13
  // is ORV_SE_FAILED, as CapacitiesAndCodes shows.
  EXPECT_EQ(m.keys.se_sign(key.handle, "m", "r").error().message, "signing failed (-13)");
}

TEST(Enclave, CapacitiesAndCodes) {
  Module m;
  std::array<std::uint8_t, ORV_SE_HANDLE_BYTES> handle{};
  std::array<std::uint8_t, 65> pub{};
  // A handle buffer one byte short: -3, and nothing written.
  EXPECT_EQ(orv_se_create(handle.data(), ORV_SE_HANDLE_BYTES - 1, pub.data()), ORV_SE_TOO_SMALL);
  // A refused create leaves both output buffers all zero, so no partial key can be mistaken for a
  // real one.
  EXPECT_EQ(handle, decltype(handle){});
  EXPECT_EQ(pub, decltype(pub){});
  // On success the return value is the number of handle bytes written.
  ASSERT_EQ(orv_se_create(handle.data(), handle.size(), pub.data()), ORV_SE_HANDLE_BYTES);

  // An 8-byte signature buffer is too small: -13; 72 always suffice.
  std::array<std::uint8_t, 128> sig{};
  const auto* msg = reinterpret_cast<const std::uint8_t*>("abc");
  EXPECT_EQ(orv_se_sign(handle.data(), handle.size(), msg, 3, "r", sig.data(), 8), ORV_SE_FAILED);
  const std::int64_t n = orv_se_sign(handle.data(), handle.size(), msg, 3, "r", sig.data(), 72);
  EXPECT_GE(n, 8);
  EXPECT_LE(n, 72);

  // A reason with a NUL never reaches the module.
  const std::size_t before = m.presence.calls();
  auto bad_reason =
      m.keys.se_sign({handle.begin(), handle.end()}, "abc", std::string_view("a\0b", 3));
  ASSERT_FALSE(bad_reason);
  EXPECT_EQ(bad_reason.error().message, "bad reason");
  // The wrapper refuses the reason itself; no prompt was shown.
  EXPECT_EQ(m.presence.calls(), before);
}

// No EnclavePlatform exists in this test, so the module is unavailable and create fails with the
// raw code in the message.
TEST(Enclave, UnavailableWithoutItsPlatform) {
  EXPECT_EQ(orv_se_available(), 0);
  EnclaveKeys keys;
  auto made = keys.se_create_key();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "couldn't make a device key (-2)");
}

TEST(Enclave, AStoreThatRefusesTheWrappingKeyMakesNoKey) {
  MemoryKeyStores stores;
  // Every save is refused. Creation needs the wrapping key saved, so no key is made, with the same
  // message as an absent platform.
  stores.fail_saves("locked");
  ScriptedOwnerAuth presence;
  EnclavePlatform platform(presence, stores);
  EXPECT_EQ(EnclaveKeys{}.se_create_key().error(), "couldn't make a device key (-2)");
}

TEST(Enclave, AWrappingKeyThatIsGoneMakesEveryHandleUnusable) {
  Module m;
  auto key = m.keys.se_create_key().value();
  // The stored wrapping key is replaced with text that is not hex. Handles sealed under it then
  // fail as key_unusable.
  m.stores.put({std::string(kWrappingKeyService), ""}, "not hex");
  EXPECT_EQ(m.keys.se_sign(key.handle, "m", "r").error().kind, SignError::key_unusable);
}

TEST(DeviceName, WholeCharactersOnly) {
  using secure_enclave::copy_whole_characters;
  std::array<std::uint8_t, 8> buf{};
  // "é" is two bytes: with room for 3, only it fits.
  EXPECT_EQ(copy_whole_characters("\xc3\xa9\xc3\xa9x", buf.data(), 3), 2u);
  EXPECT_EQ(buf[0], 0xc3);
  // Nothing of the second character is written.
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(copy_whole_characters("abc", buf.data(), 8), 3u);
  // 0xff never occurs in UTF-8, so copying stops before it.
  EXPECT_EQ(copy_whole_characters("ab\xff", buf.data(), 8), 2u);
}

TEST(DeviceName, PrettyHostname) {
  using secure_enclave::pretty_hostname;
  // The value may be in double quotes, have backslash escapes or be in single quotes (each
  // unwrapped as below); a missing key gives "".
  EXPECT_EQ(pretty_hostname("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Robin's Laptop\"\n"),
            "Robin's Laptop");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=Studio\\ One"), "Studio One");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME='a \"b\"'"), "a \"b\"");
  EXPECT_EQ(pretty_hostname("CHASSIS=laptop\n"), "");
  // This reads the real machine and must still give something non-empty.
  EXPECT_FALSE(device_name().empty());
}

}  // namespace
}  // namespace orvanta
