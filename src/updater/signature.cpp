/*
 * Parses a minisign public key and checks a package's signature text with OpenSSL, handing back
 * the trusted comment only after both Ed25519 checks pass. Both inputs arrive as Base64 of a
 * line-based text that decode_text and lines_of unwrap; each layout is checked by line count,
 * prefixes and decoded sizes before any cryptography runs. The deleter structs let unique_ptr free
 * the OpenSSL objects on every return path.
 */
#include "updater/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/ids.h"

namespace orvanta::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The text's lines, each without a trailing CR; a last empty line (after the final LF) dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // "a\nb" gives two lines, "a\n" one, and "a\r\n\r\n" gives "a" and an empty line, since only
    // the empty text after the final LF is dropped.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return fail(std::string(what) + " is not Base64");
  return std::string(bytes->begin(), bytes->end());
}

// One-shot Ed25519 over the raw 32-byte key with no digest set; failing to build the key or
// context, or to set up, counts as not verified.
bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  // Fails when BLAKE2b-512 can't be computed or yields other than 64 bytes.
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1 ||
      size != 64) {
    return fail("BLAKE2b-512 is unavailable");
  }
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto text = decode_text(base64_text, "the update key");
  if (!text) return fail(text.error());
  const auto lines = lines_of(*text);
  // Exactly two lines are required; the final LF does not add a third.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("the update key is not a two-line public-key text");
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes: the 2-byte "Ed" tag, the 8-byte key id at offset 2, the 32-byte key at offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("the update key line is not an Ed25519 public key");
  }
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<std::string> verify_package(const PublicKey& key, std::string_view package,
                                   std::string_view signature_base64) {
  auto text = decode_text(signature_base64, "the signature");
  if (!text) return fail(text.error());
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not a four-line signature text");
  }
  auto sig = base64_decode(lines[1]);
  // 74 bytes: 2 tag bytes, the 8-byte key id, then the 64-byte Ed25519 signature from offset 10.
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  // "ED": the signature covers the BLAKE2b-512 digest; the legacy whole-file form is refused.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return fail("the signature is not of a hashed package");
  // The key id is compared before any cryptography, so a package signed with another key fails
  // here.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return fail("the package was signed with another key");
  }
  const std::string signature(sig->begin() + 10, sig->end());
  auto digest = blake2b512(package);
  if (!digest) return fail(digest.error());
  // The Ed25519 signature covers the 64-byte digest, not the package bytes.
  if (!ed25519_verify(key, signature, *digest))
    return fail("the package signature does not verify");

  const std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the global signature is malformed");
  const std::string global_sig(global->begin(), global->end());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which binds the comment to this package's signature.
  if (!ed25519_verify(key, global_sig, signature + std::string(comment))) {
    return fail("the trusted comment signature does not verify");
  }
  return std::string(comment);
}

// Returns the value of the first field that starts with the name and a colon: in "file:a
// version:1.5.0" the name version gives "1.5.0", "version:" gives an empty value and "versions:x"
// does not match. Runs of separators give empty fields, which never match.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const auto end = comment.find_first_of("\t ");
    const std::string_view field = comment.substr(0, end);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace orvanta::updater
