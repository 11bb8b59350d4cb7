#include "base/wiped.h"

#include <openssl/crypto.h>

namespace orvanta {

void secure_zero(void* data, std::size_t n) noexcept {
  if (data != nullptr && n != 0) OPENSSL_cleanse(data, n);
}

void WipedString::wipe() noexcept {
  // The buffer holds capacity() + 1 bytes (the terminator); clear all of them.
  secure_zero(data(), capacity() + 1);
  // resize(0) would not touch memory again; clear() keeps the capacity for reuse.
  WipedBase::clear();
}

void wipe_string(std::optional<WipedString>& value) noexcept {
  if (value) value->wipe();
}

void wipe_bytes(WipedBytes& bytes) noexcept {
  secure_zero(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace orvanta
