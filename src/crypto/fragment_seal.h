// Sealing a fragment in the buffer that holds it, so that the plaintext read into a buffer is
// replaced by what is sent from that same buffer. The cipher and its layout are those of
// fragment_cipher.h (AES-256-GCM, the 16-byte tag after the ciphertext).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace orvanta::crypto {

// buffer holds the plaintext followed by kTagBytes of room; on success the ciphertext has
// replaced the plaintext and the tag fills the room. Failures as encrypt_fragment's ("Invalid
// Length" for a key that is not 32 bytes, "encryption failed"); after one the buffer's contents
// are unspecified.
Status encrypt_fragment_in_place(std::span<const unsigned char> key,
                                 std::span<const unsigned char> nonce,
                                 const std::optional<std::string>& aad,
                                 std::span<unsigned char> buffer);

}  // namespace orvanta::crypto
