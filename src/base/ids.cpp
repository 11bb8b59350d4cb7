/*
 * Handles secure random bytes, ids and Base64. new_id draws 16 bytes through random_bytes and
 * writes them as 32 lower-case hex digits, which is the shape is_hex_id checks for. is_hex_id also
 * accepts upper case. base64_encode and base64_decode use the standard alphabet with '=' padding,
 * and the decoder accepts only canonical text.
 */
#include "base/ids.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace orvanta {

Status random_bytes(std::span<unsigned char> out) {
  // An empty span succeeds without calling the random source.
  if (out.empty()) return {};
  // RAND_bytes reports success only as 1, so any other result is a failure.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("the secure random source failed");
  }
  return {};
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble is written first, so byte 0x3c gives "3c".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string new_id() {
  std::array<unsigned char, 16> raw{};
  if (!random_bytes(raw)) {
    // Without a random source no id is safe to hand out; this is not recoverable.
    throw std::runtime_error("secure random source unavailable");
  }
  return hex_lower(raw);
}

bool is_hex_id(std::string_view text) {
  // The length of 32 matches new_id's 16 bytes, and either letter case passes.
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. It gives the index of c, or -1 for any other character, '=' included.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, which are cut into four 6-bit indexes, so "Man" gives "TWFu".
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=". For example, "M" gives "TQ==".
  if (rest == 1) {
    const unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is taken only in the last group, in its third or fourth place, so "QQ==" decodes but
      // "=QQQ" and padding mid-text fail.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = decode_char(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Padded places count as zero bits, and the bytes they would fill are not emitted.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
    // Canonical padding only: the bits that padding hides must be zero.
    if ((pad == 1 && (v[2] & 0x03)) || (pad == 2 && (v[1] & 0x0f))) return std::nullopt;
  }
  return out;
}

}  // namespace orvanta
