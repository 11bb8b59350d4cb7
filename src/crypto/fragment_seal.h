// Sealing a fragment in the buffer that holds it, so that the plaintext read into a buffer is
// replaced by what is sent from that same buffer. The cipher and its layout are those of
// fragment_cipher.h (AES-256-GCM, the 16-byte tag after the ciphertext).
#pragma once

#include <memory>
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

// The same seal over a fragment's plaintext piece by piece, in order, so that each piece can be
// sealed right before it is sent, while it is still in the core's cache: the pieces together
// give exactly encrypt_fragment_in_place's bytes. Not copyable; one thread at a time.
class FragmentSealer {
 public:
  // Failures as encrypt_fragment_in_place's.
  static Result<FragmentSealer> start(std::span<const unsigned char> key,
                                      std::span<const unsigned char> nonce,
                                      const std::optional<std::string>& aad);
  FragmentSealer(FragmentSealer&&) noexcept;
  FragmentSealer& operator=(FragmentSealer&&) noexcept;
  FragmentSealer(const FragmentSealer&) = delete;
  FragmentSealer& operator=(const FragmentSealer&) = delete;
  ~FragmentSealer();

  // Replaces the next piece of plaintext with its ciphertext.
  Status seal_in_place(std::span<unsigned char> piece);
  // Writes the tag (kTagBytes) after the last piece; the sealer takes no more pieces.
  Status finish(std::span<unsigned char> tag);

 private:
  struct Ctx;
  explicit FragmentSealer(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace orvanta::crypto
