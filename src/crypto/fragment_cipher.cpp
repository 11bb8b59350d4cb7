/*
 * Wraps OpenSSL EVP for AES-GCM sealing and opening of fragments, and for SHA-256 hashing.
 * One-shot sealing goes through seal, which feeds data in 1 GiB slices because EVP takes int
 * lengths, then appends the tag after the ciphertext. FragmentSealer splits the same work into
 * start, any number of seal_in_place calls and finish. Opening accepts 16- or 32-byte keys, while
 * sealing needs 32. Sha256 marks itself failed after any error or after finish_hex, and ignores
 * input from then on.
 */
#include "crypto/fragment_cipher.h"
#include "crypto/fragment_seal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/ids.h"

namespace orvanta::crypto {
namespace {

// The deleter frees each context with EVP_CIPHER_CTX_free on every return path, early failures
// included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths; large buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

// Writes v as four bytes, most significant first: 258 becomes 00 00 01 02.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Key length alone picks the cipher; any other length yields null, and decryption reports it.
const EVP_CIPHER* gcm_for_key(std::size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// AAD goes in through Update with a null output buffer, which GCM authenticates without producing
// output. Absent or empty AAD adds nothing, so both authenticate alike.
bool set_aad(EVP_CIPHER_CTX* ctx, const std::optional<std::string>& aad, bool encrypt) {
  if (!aad || aad->empty()) return true;
  int out_len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(aad->data());
  const int n = static_cast<int>(aad->size());
  return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &out_len, bytes, n) == 1
                 : EVP_DecryptUpdate(ctx, nullptr, &out_len, bytes, n) == 1;
}

}  // namespace

// Version 1 is "1|", the file id, '|', then sequence and count as big-endian 32-bit numbers. For
// id "ab" that is 2+2+1+4+4 = 13 bytes, the file_id size plus 11 that is reserved.
Result<std::optional<std::string>> fragment_aad(std::string_view file_id, std::uint32_t sequence,
                                                std::uint32_t fragment_count,
                                                std::uint32_t aad_version) {
  switch (aad_version) {
    case 0:
      return std::optional<std::string>();
    case 1: {
      std::string aad;
      aad.reserve(file_id.size() + 11);
      aad += "1|";
      aad += file_id;
      aad += '|';
      put_be32(aad, sequence);
      put_be32(aad, fragment_count);
      return std::optional<std::string>(std::move(aad));
    }
    default:
      // An unknown version fails rather than sealing without AAD.
      return fail("unknown aad_version: " + std::to_string(aad_version));
  }
}

namespace {

// Seals n bytes from in to out (the same place, or apart) and writes the tag after them.
Status seal(std::span<const unsigned char> key, std::span<const unsigned char> nonce,
            const std::optional<std::string>& aad, const unsigned char* in, unsigned char* out,
            std::size_t n) {
  // out must hold n bytes plus the tag; the key length is checked before any context is made.
  if (key.size() != 32) return fail("Invalid Length");
  if (nonce.size() != kNonceBytes) return fail("encryption failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      !set_aad(ctx.get(), aad, true)) {
    return fail("encryption failed");
  }
  // 3 GiB goes through as three 1 GiB slices, while an n of 0 skips the loop and only the tag is
  // made. GCM output matches input length, so a shorter out_len counts as failure.
  for (std::size_t pos = 0; pos < n; pos += kSlice) {
    const int len = static_cast<int>(std::min(kSlice, n - pos));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + pos, &out_len, in + pos, len) != 1 || out_len != len) {
      return fail("encryption failed");
    }
  }
  int final_len = 0;
  // Final must emit nothing for GCM; the tag is then copied to out + n, right after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + n) !=
          1) {
    return fail("encryption failed");
  }
  return {};
}

}  // namespace

// The result is ciphertext then tag, with no nonce; callers store the nonce themselves, and the
// disk cache puts it in front.
Result<std::string> encrypt_fragment(std::span<const unsigned char> key,
                                     std::span<const unsigned char> nonce,
                                     const std::optional<std::string>& aad,
                                     std::span<const unsigned char> plaintext) {
  if (key.size() != 32) return fail("Invalid Length");
  std::string sealed(plaintext.size() + kTagBytes, '\0');
  Status done = seal(key, nonce, aad, plaintext.data(),
                     reinterpret_cast<unsigned char*>(sealed.data()), plaintext.size());
  if (!done) return fail(done.error());
  return sealed;
}

// The buffer's last kTagBytes bytes are room for the tag and are overwritten; everything in front
// of them is sealed in place.
Status encrypt_fragment_in_place(std::span<const unsigned char> key,
                                 std::span<const unsigned char> nonce,
                                 const std::optional<std::string>& aad,
                                 std::span<unsigned char> buffer) {
  if (key.size() != 32) return fail("Invalid Length");
  if (buffer.size() < kTagBytes) return fail("encryption failed");
  return seal(key, nonce, aad, buffer.data(), buffer.data(), buffer.size() - kTagBytes);
}

// Keeps the OpenSSL context behind a pointer, so a sealer moves by moving ctx_.
struct FragmentSealer::Ctx {
  CipherCtx cipher;
};

FragmentSealer::FragmentSealer(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
FragmentSealer::FragmentSealer(FragmentSealer&&) noexcept = default;
FragmentSealer& FragmentSealer::operator=(FragmentSealer&&) noexcept = default;
FragmentSealer::~FragmentSealer() = default;

// Key, nonce and AAD are fixed here; afterwards seal_in_place calls feed the data in order, and
// finish produces the tag.
Result<FragmentSealer> FragmentSealer::start(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             const std::optional<std::string>& aad) {
  if (key.size() != 32) return fail("Invalid Length");
  if (nonce.size() != kNonceBytes) return fail("encryption failed");
  auto ctx = std::make_unique<Ctx>(Ctx{CipherCtx(EVP_CIPHER_CTX_new())});
  if (!ctx->cipher ||
      EVP_EncryptInit_ex(ctx->cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !set_aad(ctx->cipher.get(), aad, true)) {
    return fail("encryption failed");
  }
  return FragmentSealer(std::move(ctx));
}

// Any failure resets the context, so every later seal_in_place or finish on this sealer fails too.
Status FragmentSealer::seal_in_place(std::span<unsigned char> piece) {
  if (!ctx_ || !ctx_->cipher) return fail("encryption failed");
  for (std::size_t pos = 0; pos < piece.size(); pos += kSlice) {
    const int len = static_cast<int>(std::min(kSlice, piece.size() - pos));
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx_->cipher.get(), piece.data() + pos, &out_len, piece.data() + pos,
                          len) != 1 ||
        out_len != len) {
      ctx_->cipher.reset();
      return fail("encryption failed");
    }
  }
  return {};
}

// The context is reset whether or not the tag was produced, so a sealer finishes only once.
Status FragmentSealer::finish(std::span<unsigned char> tag) {
  if (!ctx_ || !ctx_->cipher || tag.size() != kTagBytes) return fail("encryption failed");
  int final_len = 0;
  const bool done = EVP_EncryptFinal_ex(ctx_->cipher.get(), tag.data(), &final_len) == 1 &&
                    final_len == 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx_->cipher.get(), EVP_CTRL_GCM_GET_TAG,
                                        static_cast<int>(kTagBytes), tag.data()) == 1;
  ctx_->cipher.reset();
  if (!done) return fail("encryption failed");
  return {};
}

// Once the tag checks, the WipedBytes is shrunk to the plaintext length, dropping the trailing tag
// bytes.
Status decrypt_fragment_in_place(WipedBytes& sealed, std::span<const unsigned char> key,
                                 std::span<const unsigned char> nonce,
                                 const std::optional<std::string>& aad) {
  Result<std::size_t> length = decrypt_fragment_in_place(std::span(sealed), key, nonce, aad);
  if (!length) return fail(length.error());
  sealed.resize(*length);
  return {};
}

// The last kTagBytes bytes are taken as the tag and copied out first; the plaintext is written
// over the front of the buffer, and its length is returned.
Result<std::size_t> decrypt_fragment_in_place(std::span<unsigned char> sealed,
                                              std::span<const unsigned char> key,
                                              std::span<const unsigned char> nonce,
                                              const std::optional<std::string>& aad) {
  if (nonce.size() != kNonceBytes) {
    return fail("unexpected nonce length " + std::to_string(nonce.size()));
  }
  const EVP_CIPHER* cipher = gcm_for_key(key.size());
  if (cipher == nullptr) return fail("unexpected key length " + std::to_string(key.size()));
  static constexpr std::string_view kMismatch = "decryption failed (GCM tag mismatch)";
  // Every failure from here on reports the same tag-mismatch text.
  if (sealed.size() < kTagBytes) return fail(std::string(kMismatch));

  const std::size_t length = sealed.size() - kTagBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(sealed.data() + length, kTagBytes, tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1 ||
      !set_aad(ctx.get(), aad, false)) {
    return fail(std::string(kMismatch));
  }
  unsigned char* data = sealed.data();
  for (std::size_t pos = 0; pos < length; pos += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, length - pos));
    int out_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), data + pos, &out_len, data + pos, n) != 1 || out_len != n) {
      return fail(std::string(kMismatch));
    }
  }
  int final_len = 0;
  // The tag is set only after all data is fed, and DecryptFinal checks it. On failure, the front
  // of the buffer already holds decrypted bytes, and the error result is the only sign they must
  // not be used.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + length, &final_len) != 1) {
    return fail(std::string(kMismatch));
  }
  return length;
}

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  failed_ = !ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Once failed_ is set, every update does nothing, so one error carries through to finish_hex.
void Sha256::update(std::span<const unsigned char> bytes) {
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1;
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// n must be 32 for SHA-256, and failed_ is set on every path, so a second call to finish_hex
// fails.
Result<std::string> Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &n) != 1 || n != 32) {
    failed_ = true;
    return fail("SHA-256 failed");
  }
  failed_ = true;  // a finished hash takes no more input
  return hex_lower(std::span(digest.data(), n));
}

// Lengths must match; A to Z fold to lower case, so "AB12" matches "ab12", and the loop stops at
// the first difference.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace orvanta::crypto
