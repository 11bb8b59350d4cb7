// The fragment cipher that uploads seal with and downloads open with: AES-GCM with a 12-byte
// nonce and the 16-byte tag after the ciphertext, and the associated data that binds a fragment
// to its file and place. Also the whole-file SHA-256 and its comparison. Pure functions over
// OpenSSL's EVP interface; any thread (they are meant for the blocking pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wiped.h"

namespace orvanta::crypto {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The associated data of one fragment by the plan's aad version: 0 gives none (empty), 1 gives
// "1|" + file_id + "|" + sequence and count as 32-bit big-endian numbers; any other version
// fails with "unknown aad_version: {}".
Result<std::optional<std::string>> fragment_aad(std::string_view file_id, std::uint32_t sequence,
                                                std::uint32_t fragment_count,
                                                std::uint32_t aad_version);

// AES-256-GCM seal: ciphertext followed by the tag. A key that is not 32 bytes fails with
// "Invalid Length", any sealing failure with "encryption failed".
Result<std::string> encrypt_fragment(std::span<const unsigned char> key,
                                     std::span<const unsigned char> nonce,
                                     const std::optional<std::string>& aad,
                                     std::span<const unsigned char> plaintext);

// Opens a sealed fragment in place: on success the buffer holds the plaintext (16 bytes
// shorter); on failure its contents are unspecified and should be dropped. A 16-byte key
// selects AES-128-GCM, a 32-byte key AES-256-GCM. Failures: "unexpected nonce length {}",
// "unexpected key length {}", "decryption failed (GCM tag mismatch)".
Status decrypt_fragment_in_place(WipedBytes& sealed, std::span<const unsigned char> key,
                                 std::span<const unsigned char> nonce,
                                 const std::optional<std::string>& aad);
// The same over bytes the caller holds (and wipes): gives the plaintext's length, which sits at
// the start of sealed.
Result<std::size_t> decrypt_fragment_in_place(std::span<unsigned char> sealed,
                                              std::span<const unsigned char> key,
                                              std::span<const unsigned char> nonce,
                                              const std::optional<std::string>& aad);

// A running SHA-256. Not copyable; one thread at a time. A failure of the library is kept and
// reported by finish_hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const unsigned char> bytes);
  void update(std::string_view bytes);
  // 64 lower-case hex digits; the hash cannot be updated afterwards.
  Result<std::string> finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool failed_ = false;
};

// Two hex digests compared with ASCII letters folded; texts of different lengths differ.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace orvanta::crypto
