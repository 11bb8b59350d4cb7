// What the transfer engine's cryptography costs on this machine, through OpenSSL EVP as the
// product uses it: AES-256-GCM sealing in 8 MiB fragments and SHA-256 over the same bytes, as
// CPU seconds per GiB on one thread. Any thread.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace orvanta::bench {

struct CryptoCost {
  double aes_256_gcm_seconds_per_gib = 0;
  double sha256_seconds_per_gib = 0;
};

// Measures over bytes (rounded up to whole 8 MiB fragments).
Result<CryptoCost> measure_crypto(std::uint64_t bytes = 512ull << 20);

}  // namespace orvanta::bench
