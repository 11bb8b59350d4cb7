/*
 * Times OpenSSL's AES-256-GCM and SHA-256 over a repeated 8 MiB buffer, using per-thread CPU time.
 * Both passes run over the same rounded-up number of fragments and share one plaintext buffer.
 * Each result is divided by the GiB actually processed, which gives CPU seconds per GiB. Any
 * OpenSSL failure or allocation failure ends the measurement with an error instead of a partial
 * result.
 */
#include "rig/crypto_cost.h"

#include <openssl/evp.h>
#include <time.h>

#include <memory>
#include <vector>

namespace orvanta::bench {
namespace {

// 8u << 20 is 8,388,608 bytes, one fragment per cipher or digest call.
constexpr std::size_t kFragment = 8u << 20;

// Counts only this thread's CPU time, so waiting and other threads do not inflate the cost.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<CryptoCost> measure_crypto(std::uint64_t bytes) {
  // Rounds up to whole fragments, so 9 MiB requested gives 2 fragments.
  const std::size_t fragments = static_cast<std::size_t>((bytes + kFragment - 1) / kFragment);
  std::vector<unsigned char> plain(kFragment);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 131);
  // Holds the ciphertext followed by the 16-byte GCM tag.
  std::vector<unsigned char> sealed(kFragment + 16);
  const unsigned char key[32] = {1, 2, 3};
  unsigned char nonce[12] = {};
  // Uses the rounded-up byte count, so 2 fragments are 16 MiB, or 1/64 GiB.
  const double gib = static_cast<double>(fragments * kFragment) / static_cast<double>(1ull << 30);

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
  if (!cipher) return fail("EVP_CIPHER_CTX_new failed");
  double start = thread_cpu();
  for (std::size_t f = 0; f < fragments; ++f) {
    // Only the nonce's first byte changes, taking the low byte of the fragment index.
    nonce[0] = static_cast<unsigned char>(f);
    int n = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
        EVP_EncryptUpdate(cipher.get(), sealed.data(), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), sealed.data() + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kFragment) !=
            1) {
      return fail("AES-256-GCM failed");
    }
  }
  CryptoCost cost;
  cost.aes_256_gcm_seconds_per_gib = (thread_cpu() - start) / gib;

  // SHA-256 runs as a single digest across every fragment, feeding the same buffer each time.
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest) return fail("EVP_MD_CTX_new failed");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  start = thread_cpu();
  if (EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 failed");
  for (std::size_t f = 0; f < fragments; ++f) {
    if (EVP_DigestUpdate(digest.get(), plain.data(), plain.size()) != 1) {
      return fail("SHA-256 failed");
    }
  }
  if (EVP_DigestFinal_ex(digest.get(), out, &out_len) != 1) return fail("SHA-256 failed");
  cost.sha256_seconds_per_gib = (thread_cpu() - start) / gib;
  return cost;
}

}  // namespace orvanta::bench
