/*
 * Wraps one library digest context behind a private type, set up for SHA-256 when built. update
 * feeds it bytes and finish_hex ends it once and turns the digest into hex. A single failed flag
 * covers both a library error and a finished stream, so after either, later calls do nothing and
 * finish returns empty.
 */
#include "upload/sha256_stream.h"

#include <openssl/evp.h>

#include "base/ids.h"

namespace orvanta {

struct Sha256Stream::Ctx {
  Ctx() : md(EVP_MD_CTX_new()) {}
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  failed_ = ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
  // A moved-from stream has no context left, so it is treated like a failed one.
  if (failed_ || !ctx_) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::string Sha256Stream::finish_hex() {
  if (failed_ || !ctx_) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, md, &n) != 1) {
    failed_ = true;
    return {};
  }
  // Marking the stream failed after success makes a second finish return empty instead of
  // finalizing again.
  failed_ = true;  // finished: no more updates
  return hex_lower(std::span<const unsigned char>(md, n));
}

}  // namespace orvanta
