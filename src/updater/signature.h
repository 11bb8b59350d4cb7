// Update signatures in the minisign format, checked with OpenSSL: Ed25519 over the BLAKE2b-512
// digest of the package, then a global Ed25519 signature over that signature and the trusted
// comment. Only a trusted comment whose two signatures verify is handed back, so what the
// updater reads from it (version, platform) is what the key holder signed. Pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The build's key: standard Base64 of the two-line public-key text (an untrusted-comment line,
// then the Base64 key line of "Ed", the 8-byte key id and the 32-byte Ed25519 key).
Result<PublicKey> parse_public_key(std::string_view base64_text);

// Checks package against signature (standard Base64 of the four-line signature text) and
// returns the verified trusted comment, without its "trusted comment: " prefix.
Result<std::string> verify_package(const PublicKey& key, std::string_view package,
                                   std::string_view signature_base64);

// The value of a "name:value" field of a trusted comment (fields split by tabs or spaces).
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name);

}  // namespace orvanta::updater
