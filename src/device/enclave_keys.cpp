/*
 * Turns the device-key module's C calls and integer codes into results, and hands the module its
 * callbacks into the host. Key creation and signing size their buffers to fixed capacities and
 * shrink them to the length the module returns. EnclavePlatform registers its presence check and
 * wrapping-key load and save callbacks with itself as the context pointer when built, and clears
 * them when destroyed. Each callback body runs through guarded with a fallback code: -1 for the
 * key callbacks, unavailable for the presence check.
 */
#include "device/enclave_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/guarded.h"
#include "base/text.h"
#include "secure_enclave/orvanta_se.h"

namespace orvanta {

bool EnclaveKeys::se_available() const {
  return orv_se_available() == 1;
}

Result<DeviceKey> EnclaveKeys::se_create_key() const {
  std::vector<unsigned char> handle(kHandleCapacity);
  std::vector<unsigned char> public_key(kPublicKeyBytes);
  const std::int64_t made =
      orv_se_create(handle.data(), static_cast<std::int64_t>(handle.size()), public_key.data());
  // Any count below 1 is a module failure; its code goes into the message.
  if (made < 1) return fail(fmt::format("couldn't make a device key ({})", made));
  // The count is capped at the buffer's capacity, so a larger value cannot grow the handle past
  // what the module was given.
  handle.resize(std::min<std::size_t>(static_cast<std::size_t>(made), kHandleCapacity));
  return DeviceKey{std::move(handle), std::move(public_key)};
}

std::expected<std::vector<unsigned char>, SignFailure> EnclaveKeys::se_sign(
    const std::vector<unsigned char>& handle, std::string_view message,
    std::string_view reason) const {
  // The reason is handed over as a C string, so an embedded NUL would cut it short; such reasons
  // are refused before the module is called.
  if (reason.find('\0') != std::string_view::npos) {
    return std::unexpected(SignFailure{SignError::other, "bad reason"});
  }
  const std::string reason_text(reason);
  std::vector<unsigned char> signature(kSignatureCapacity);
  const std::int64_t signed_len =
      orv_se_sign(handle.data(), static_cast<std::int64_t>(handle.size()),
                  reinterpret_cast<const std::uint8_t*>(message.data()),
                  static_cast<std::int64_t>(message.size()), reason_text.c_str(), signature.data(),
                  static_cast<std::int64_t>(signature.size()));
  // The module's named failure codes are mapped first; any other value below 1 becomes a generic
  // failure carrying the code.
  switch (signed_len) {
    case ORV_SE_CANCELLED:
      return std::unexpected(SignFailure{SignError::cancelled, "cancelled"});
    case ORV_SE_NOT_MATCHED:
      return std::unexpected(SignFailure{SignError::not_matched, "not matched"});
    case ORV_SE_KEY_UNUSABLE:
      return std::unexpected(SignFailure{SignError::key_unusable, "key unusable"});
    default:
      break;
  }
  if (signed_len < 1) {
    return std::unexpected(
        SignFailure{SignError::other, fmt::format("signing failed ({})", signed_len)});
  }
  signature.resize(std::min<std::size_t>(static_cast<std::size_t>(signed_len), kSignatureCapacity));
  return signature;
}

EnclavePlatform::EnclavePlatform(platform::OwnerAuth& presence, KeyStoreFactory& stores)
    : presence_(presence), store_(stores.open({std::string(kWrappingKeyService), ""})) {
  orv_se_set_wrapping_key_store(&EnclavePlatform::load_key, &EnclavePlatform::save_key, this);
  orv_se_set_presence(&EnclavePlatform::check_presence, this);
}

EnclavePlatform::~EnclavePlatform() {
  orv_se_set_presence(nullptr, nullptr);
  orv_se_set_wrapping_key_store(nullptr, nullptr, nullptr);
}

std::int32_t EnclavePlatform::check_presence(void* self, const char* reason) noexcept {
  return guarded(
      "user presence check",
      [&]() -> std::int32_t {
        auto* me = static_cast<EnclavePlatform*>(self);
        // A null reason reaches the authenticator as an empty text.
        switch (me->presence_.authenticate(reason != nullptr ? reason : "").outcome) {
          case platform::AuthOutcome::confirmed:
            return ORV_PRESENCE_CONFIRMED;
          case platform::AuthOutcome::cancelled:
            return ORV_PRESENCE_CANCELLED;
          case platform::AuthOutcome::failed:
            return ORV_PRESENCE_NOT_MATCHED;
          case platform::AuthOutcome::unavailable:
            return ORV_PRESENCE_UNAVAILABLE;
        }
        // Reached only for an outcome value outside the four listed.
        return ORV_PRESENCE_UNAVAILABLE;
      },
      std::int32_t{ORV_PRESENCE_UNAVAILABLE});
}

// The wrapping key is kept as 64 hexadecimal digits: the store holds text.
std::int32_t EnclavePlatform::load_key(void* self, std::uint8_t key[32]) noexcept {
  return guarded(
      "loading the wrapping key",
      [&]() -> std::int32_t {
        auto* me = static_cast<EnclavePlatform*>(self);
        // Returns -1 without a usable store, 0 when no valid key is stored (missing, wrong length
        // or a non-hex digit), 1 once the key is written.
        if (!me->store_ || !me->store_->enabled()) return -1;
        std::optional<WipedString> text = me->store_->load();
        if (!text) return 0;
        if (text->size() != 64) return 0;
        for (std::size_t i = 0; i < 32; ++i) {
          // Digits 2i and 2i+1 are byte i's high and low nibble: "0a" gives 0*16+10 = 10.
          const int hi = hex_digit_value((*text)[2 * i]);
          const int lo = hex_digit_value((*text)[2 * i + 1]);
          if (hi < 0 || lo < 0) return 0;
          key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return 1;
      },
      std::int32_t{-1});
}

std::int32_t EnclavePlatform::save_key(void* self, const std::uint8_t key[32]) noexcept {
  return guarded(
      "saving the wrapping key",
      [&]() -> std::int32_t {
        auto* me = static_cast<EnclavePlatform*>(self);
        // Only a missing store is refused here, and enabled() is not checked as load_key does;
        // returns 0 on a save that worked, -1 otherwise.
        if (!me->store_) return -1;
        static constexpr char kHex[] = "0123456789abcdef";
        WipedString text;
        text.reserve(64);
        for (std::size_t i = 0; i < 32; ++i) {
          // Each byte becomes two lower-case digits, high nibble first: 0xa7 gives "a7".
          text.push_back(kHex[key[i] >> 4]);
          text.push_back(kHex[key[i] & 0xf]);
        }
        return me->store_->save(text.view()) ? 0 : -1;
      },
      std::int32_t{-1});
}

std::string device_name() {
  std::array<std::uint8_t, 256> buffer{};
  const std::int64_t n = orv_device_name(buffer.data(), static_cast<std::int64_t>(buffer.size()));
  // A count of zero or less means the module gave no name.
  if (n <= 0) return "Computer";
  // The count is capped at the buffer's size before the bytes are read.
  const std::string_view raw(reinterpret_cast<const char*>(buffer.data()),
                             std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size()));
  const std::string valid = to_valid_utf8(raw);
  std::string name(trim_unicode(valid));
  return name.empty() ? std::string("Computer") : name;
}

}  // namespace orvanta
