// The host side of the device-key module (secure_enclave/): its codes as results, and the
// Linux setup that gives the module its presence check and the store of its wrapping key.
// Every call may block: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wiped.h"
#include "platform/owner_auth.h"
#include "session/key_store.h"

namespace orvanta {

inline constexpr std::size_t kHandleCapacity = 4096;
inline constexpr std::size_t kPublicKeyBytes = 65;
inline constexpr std::size_t kSignatureCapacity = 128;

struct DeviceKey {
  std::vector<unsigned char> handle;      // the sealed key; useless on another machine
  std::vector<unsigned char> public_key;  // 65 bytes, X9.63
};

enum class SignError { cancelled, not_matched, key_unusable, other };

struct SignFailure {
  SignError kind;
  std::string message;
};

class EnclaveKeys {
 public:
  virtual ~EnclaveKeys() = default;
  virtual bool se_available() const;
  // "couldn't make a device key ({code})"
  virtual Result<DeviceKey> se_create_key() const;
  // The DER signature; "bad reason" for a reason holding a NUL, "signing failed ({code})".
  virtual std::expected<std::vector<unsigned char>, SignFailure> se_sign(
      const std::vector<unsigned char>& handle, std::string_view message,
      std::string_view reason) const;
};

// The wrapping key's item in the secret store: one per person, whatever the service.
inline constexpr std::string_view kWrappingKeyService = "com.orvanta.desktop.device-wrapping";

// Gives the module its presence check (the owner's authentication) and the store of its
// wrapping key while it lives; the module is unavailable again once it goes. One at a time.
class EnclavePlatform {
 public:
  EnclavePlatform(platform::OwnerAuth& presence, KeyStoreFactory& stores);
  ~EnclavePlatform();
  EnclavePlatform(const EnclavePlatform&) = delete;
  EnclavePlatform& operator=(const EnclavePlatform&) = delete;

 private:
  platform::OwnerAuth& presence_;
  std::unique_ptr<KeyStore> store_;

  static std::int32_t check_presence(void* self, const char* reason) noexcept;
  static std::int32_t load_key(void* self, std::uint8_t key[32]) noexcept;
  static std::int32_t save_key(void* self, const std::uint8_t key[32]) noexcept;
};

// This machine's name for enrolment: the module's name, trimmed; "Computer" when it has none.
std::string device_name();

}  // namespace orvanta
