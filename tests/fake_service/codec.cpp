/*
 * Provides Base64 coding, a fragment's associated data and random bytes, built directly on
 * OpenSSL's EVP and RAND calls. The functions are independent of one another and share no state.
 */
#include "fake_service/codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace orvanta::testing {

std::string to_base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes, plus a NUL, hence the +1: 5 bytes need
  // 8 characters in a buffer of 9. The resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  // EVP_DecodeBlock works on whole 4-character groups, so any other length is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes.
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "YQ==" decodes to a count of 3; minus 2 for padding, that leaves 1 byte.
  bytes.resize(static_cast<std::size_t>(n) - pad);
  return bytes;
}

std::string aad_for(std::uint32_t version, std::string_view file_id, std::uint32_t sequence,
                    std::uint32_t count) {
  if (version == 0) return {};
  // Any non-zero version gets the version-1 layout.
  std::string out = "1|" + std::string(file_id) + "|";
  for (std::uint32_t v : {sequence, count}) {
    // Big-endian: a sequence of 1 appends bytes 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

}  // namespace orvanta::testing
