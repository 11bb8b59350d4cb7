// The device-key module on Linux: a software P-256 key sealed under a wrapping key from the
// host's secret store (see orvanta_se.h for the handle's layout). OpenSSL 3 throughout; every
// OpenSSL object has a holder and every secret byte is cleansed before its memory goes back.
#include "orvanta_se.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "device_name.h"

namespace {

// The handle is this magic, then the public point, then the AES-GCM nonce, the sealed 32-byte
// private scalar and the 16-byte tag; the magic and public point are stored in clear but
// authenticated.
constexpr std::array<std::uint8_t, 8> kMagic = {'O', 'V', 'S', 'E', 'K', 'E', 'Y', '1'};
constexpr std::size_t kPublic = ORV_SE_PUBLIC_KEY_BYTES;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kScalar = 32;
constexpr std::size_t kTag = 16;
// The static_assert below keeps this sum equal to the size the header promises callers, so a
// change to any part's size fails the build rather than overrunning a caller's buffer.
constexpr std::size_t kHandle = kMagic.size() + kPublic + kNonce + kScalar + kTag;
static_assert(kHandle == ORV_SE_HANDLE_BYTES);
// Offsets of each part, each one the previous offset plus the previous part's size; the nonce, for
// instance, starts at 8 plus the public point's size.
constexpr std::size_t kPublicAt = kMagic.size();
constexpr std::size_t kNonceAt = kPublicAt + kPublic;
constexpr std::size_t kSealedAt = kNonceAt + kNonce;
constexpr std::size_t kTagAt = kSealedAt + kScalar;

// Deleters so each OpenSSL object is freed on every early return; the bignum one uses
// BN_clear_free so the private scalar is wiped too.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// A fixed-size secret that is cleansed when it goes.
template <std::size_t N>
struct Secret {
  // Copying is deleted so a secret has a single home, and only that one copy is cleansed in the
  // destructor.
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
};
using WrappingKey = Secret<32>;

// What the host installed.
struct Config {
  // Host callbacks and their context pointers; any left null makes orv_se_available report 0 and
  // the matching operation fail.
  orv_se_presence_fn presence = nullptr;
  void* presence_context = nullptr;
  orv_se_key_load_fn load = nullptr;
  orv_se_key_save_fn save = nullptr;
  void* store_context = nullptr;
};

// Function-local statics, so the mutex and slot exist before the first setter or reader touches
// them.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}
Config& config_slot() {
  static Config c;
  return c;
}
// Returns a copy taken under the lock, so an operation works on one consistent set of callbacks
// even if the host replaces them meanwhile.
Config config() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}
// One wrapping key is made at a time, so two first keys cannot race each other.
std::mutex& wrapping_mutex() {
  static std::mutex m;
  return m;
}

// Keeps "no key stored yet" apart from "store unreachable", which create and sign treat
// differently.
enum class KeyLoad { found, none, failed };

// The load callback's result is read as 1 for found, 0 for none, anything else for failure; a
// missing callback counts as failure.
KeyLoad load_wrapping_key(const Config& c, WrappingKey& key) {
  if (c.load == nullptr) return KeyLoad::failed;
  const int32_t r = c.load(c.store_context, key.data());
  if (r == 1) return KeyLoad::found;
  if (r == 0) return KeyLoad::none;
  return KeyLoad::failed;
}

// The stored wrapping key, or a new one stored first.
bool wrapping_key_for_create(const Config& c, WrappingKey& key) {
  // The lock spans both the load and the save, so two concurrent creates cannot both see none and
  // each store a different key, which would leave the first one's handles unopenable.
  std::lock_guard lock(wrapping_mutex());
  switch (load_wrapping_key(c, key)) {
    case KeyLoad::found:
      return true;
    case KeyLoad::failed:
      return false;
    case KeyLoad::none:
      break;
  }
  // The new key comes from the private random generator; note the save callback signals success
  // with 0, whereas load uses 1.
  if (c.save == nullptr || RAND_priv_bytes(key.data(), 32) != 1) return false;
  return c.save(c.store_context, key.data()) == 0;
}

// Binding the magic and public point as associated data means a handle whose public point was
// swapped fails to open instead of pairing a scalar with the wrong point.
std::array<std::uint8_t, kMagic.size() + kPublic> associated_data(const std::uint8_t* pub) {
  std::array<std::uint8_t, kMagic.size() + kPublic> aad{};
  std::copy(kMagic.begin(), kMagic.end(), aad.begin());
  std::copy(pub, pub + kPublic, aad.begin() + kMagic.size());
  return aad;
}

// Seals scalar into handle[kSealedAt..] with a fresh nonce; the magic and public key are set.
bool seal(const WrappingKey& key, const Secret<kScalar>& scalar, std::uint8_t* handle) {
  // The nonce is written into the handle first because the cipher init below reads it from there;
  // each seal draws a new one.
  if (RAND_bytes(handle + kNonceAt, kNonce) != 1) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto aad = associated_data(handle + kPublicAt);
  int n = 0;
  // GCM is a stream mode, so the update must emit exactly 32 bytes; Final emits none, and the tag
  // is then fetched into the tag slot.
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), handle + kNonceAt, nullptr) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), handle + kSealedAt, &n, scalar.data(), kScalar) != 1 ||
      n != static_cast<int>(kScalar) || EVP_EncryptFinal_ex(ctx.get(), handle + kTagAt, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, handle + kTagAt) != 1) {
    return false;
  }
  return true;
}

bool open_sealed(const WrappingKey& key, const std::uint8_t* handle, Secret<kScalar>& scalar) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const auto aad = associated_data(handle + kPublicAt);
  // The tag is copied out because the set-tag control takes a writable pointer and the handle is
  // const.
  std::array<std::uint8_t, kTag> tag{};
  std::copy(handle + kTagAt, handle + kTagAt + kTag, tag.begin());
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), handle + kNonceAt, nullptr) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), scalar.data(), &n, handle + kSealedAt, kScalar) != 1 ||
      n != static_cast<int>(kScalar) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) {
    return false;
  }
  // Final checks the tag; on mismatch the decrypted bytes are unauthenticated, so they are wiped
  // before returning.
  std::uint8_t rest[16];
  if (EVP_DecryptFinal_ex(ctx.get(), rest, &n) != 1) {
    OPENSSL_cleanse(scalar.data(), kScalar);
    return false;
  }
  return true;
}

// The signing key from its scalar and public point.
Pkey key_from_parts(const Secret<kScalar>& scalar, const std::uint8_t* pub) {
  // The scalar goes into a secure-heap bignum; the public point is taken from the handle instead
  // of being recomputed, which the associated data in open_sealed has already authenticated.
  Bignum priv(BN_secure_new());
  if (!priv || BN_bin2bn(scalar.data(), kScalar, priv.get()) == nullptr) return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, kPublic) != 1) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(made);
}

// Without a presence callback the result is "unavailable", which sign's default case turns into
// ORV_SE_FAILED.
int32_t ask_presence(const Config& c, const char* reason) noexcept {
  if (c.presence == nullptr) return ORV_PRESENCE_UNAVAILABLE;
  return c.presence(c.presence_context, reason);
}

// The wrapping key is obtained before any key is generated, and handle and public_key are written
// only after every step succeeded; public_key must hold ORV_SE_PUBLIC_KEY_BYTES bytes.
int64_t create(uint8_t* handle, int64_t capacity, uint8_t* public_key) {
  const Config c = config();
  WrappingKey wrapping;
  if (!wrapping_key_for_create(c, wrapping)) return ORV_SE_ACCESS_CONTROL;

  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return ORV_SE_REFUSED;
  std::array<std::uint8_t, kHandle> made{};
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, made.data() + kPublicAt,
                                      kPublic, &pub_len) != 1) {
    return ORV_SE_REFUSED;
  }
  // Only an uncompressed point (leading 0x04) of exactly the expected size fits the handle layout.
  if (pub_len != kPublic || made[kPublicAt] != 0x04) return ORV_SE_TOO_SMALL;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return ORV_SE_REFUSED;
  Bignum priv(raw);
  Secret<kScalar> scalar;
  // Left-pads with zeros, so a scalar whose top bytes are zero still fills exactly 32 bytes.
  if (BN_bn2binpad(priv.get(), scalar.data(), kScalar) != static_cast<int>(kScalar)) {
    return ORV_SE_REFUSED;
  }
  std::copy(kMagic.begin(), kMagic.end(), made.begin());
  if (!seal(wrapping, scalar, made.data())) return ORV_SE_REFUSED;
  // The capacity is checked after sealing, so a too-small buffer still reports ORV_SE_TOO_SMALL
  // with nothing written.
  if (capacity < 0 || static_cast<std::uint64_t>(capacity) < kHandle) return ORV_SE_TOO_SMALL;
  std::copy(made.begin(), made.end(), handle);
  std::copy(made.begin() + kPublicAt, made.begin() + kPublicAt + kPublic, public_key);
  return static_cast<int64_t>(kHandle);
}

int64_t sign(const uint8_t* handle, int64_t handle_length, const uint8_t* message,
             int64_t message_length, const char* reason, uint8_t* signature, int64_t capacity) {
  // Structural checks come first, so a malformed handle never reaches the key store or the
  // presence prompt.
  if (handle == nullptr || handle_length != static_cast<int64_t>(kHandle) ||
      !std::equal(kMagic.begin(), kMagic.end(), handle) || handle[kPublicAt] != 0x04) {
    return ORV_SE_KEY_UNUSABLE;
  }
  const Config c = config();
  WrappingKey wrapping;
  switch (load_wrapping_key(c, wrapping)) {
    case KeyLoad::found:
      break;
    case KeyLoad::none:
      return ORV_SE_KEY_UNUSABLE;  // the key that sealed every handle is gone
    case KeyLoad::failed:
      return ORV_SE_FAILED;  // the store is out of reach now; the key may still be fine
  }
  Secret<kScalar> scalar;
  if (!open_sealed(wrapping, handle, scalar)) return ORV_SE_KEY_UNUSABLE;
  Pkey key = key_from_parts(scalar, handle + kPublicAt);
  if (!key) return ORV_SE_KEY_UNUSABLE;

  // Presence is asked only once the handle has opened into a usable key, so the user is never
  // prompted for a key that cannot sign; a null reason is passed as an empty string.
  switch (ask_presence(c, reason != nullptr ? reason : "")) {
    case ORV_PRESENCE_CONFIRMED:
      break;
    case ORV_PRESENCE_CANCELLED:
      return ORV_SE_CANCELLED;
    case ORV_PRESENCE_NOT_MATCHED:
      return ORV_SE_NOT_MATCHED;
    default:
      return ORV_SE_FAILED;
  }

  MdCtx md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // A negative length is treated as an empty message; kEmpty supplies a non-null pointer for that
  // case.
  const std::size_t n = message_length > 0 ? static_cast<std::size_t>(message_length) : 0;
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* bytes = n > 0 ? message : &kEmpty;
  // The first DigestSign, with a null output, only queries the size; the second call signs.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes, n) != 1) {
    return ORV_SE_FAILED;
  }
  // 80 bytes holds any DER-encoded P-256 ECDSA signature (at most 72 bytes); len is reset because
  // it is the buffer's size on input and the written length on output, which varies per signature.
  std::array<std::uint8_t, 80> der{};
  len = der.size();
  if (EVP_DigestSign(md.get(), der.data(), &len, bytes, n) != 1) return ORV_SE_FAILED;
  // A signature that does not fit is reported as ORV_SE_FAILED, not as a separate too-small code.
  if (capacity < 0 || static_cast<std::uint64_t>(capacity) < len) return ORV_SE_FAILED;
  std::copy(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(len), signature);
  return static_cast<int64_t>(len);
}

// An unreadable or missing file yields an empty string, which sends machine_name to its next
// source.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trim(std::string_view s) {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string machine_name() {
  // Order of sources: PRETTY_HOSTNAME from machine-info, then gethostname, then "Computer" when
  // both are empty.
  std::string name = trim(orvanta::secure_enclave::pretty_hostname(read_file("/etc/machine-info")));
  if (!name.empty()) return name;
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last zero as a terminator even if gethostname
  // truncates without one.
  if (gethostname(host, sizeof host - 1) == 0) name = trim(host);
  return name.empty() ? std::string("Computer") : name;
}

}  // namespace

namespace orvanta::secure_enclave {

// Scans every line; a later PRETTY_HOSTNAME line replaces an earlier one's value because value is
// cleared on each match.
std::string pretty_hostname(std::string_view info) {
  std::string value;
  while (!info.empty()) {
    const auto end = info.find('\n');
    std::string_view line = info.substr(0, end);
    info = end == std::string_view::npos ? std::string_view{} : info.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    value.clear();
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (quote == 0 && (ch == '"' || ch == '\'')) {
        quote = ch;
      } else if (ch == quote) {
        quote = 0;
      } else if (ch == '\\' && quote != '\'' && i + 1 < line.size()) {
        value += line[++i];
      } else if (quote == 0 && (ch == ' ' || ch == '\t' || ch == '\r')) {
        break;
      } else {
        value += ch;
      }
    }
  }
  return value;
}

std::size_t copy_whole_characters(std::string_view name, std::uint8_t* buffer,
                                  std::size_t capacity) {
  std::size_t at = 0;
  while (at < name.size()) {
    const auto lead = static_cast<unsigned char>(name[at]);
    // Length from the lead byte's high bits: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4,
    // anything else (a stray continuation byte) 0, which stops the copy.
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xe  ? 3
                      : (lead >> 3) == 0x1e ? 4
                                            : 0;
    if (len == 0 || at + len > name.size()) break;
    bool whole = true;
    for (std::size_t k = 1; k < len; ++k) {
      whole = whole && (static_cast<unsigned char>(name[at + k]) & 0xc0) == 0x80;
    }
    // Only the continuation pattern 10xxxxxx is checked; e.g. "aé" with capacity 2 copies just
    // "a", since é's two bytes would reach byte 3.
    if (!whole || at + len > capacity) break;
    at += len;
  }
  // Copies only the accepted prefix and writes no terminating zero; the return value is the byte
  // count.
  std::memcpy(buffer, name.data(), at);
  return at;
}

}  // namespace orvanta::secure_enclave

extern "C" {

// Reports 1 only when the presence check and both key-store callbacks are all installed.
int32_t orv_se_available(void) {
  const Config c = config();
  return c.presence != nullptr && c.load != nullptr && c.save != nullptr ? 1 : 0;
}

// Each exported entry point converts any exception into an error code, so none crosses the C
// boundary.
int64_t orv_se_create(uint8_t* handle, int64_t handle_capacity, uint8_t* public_key) {
  try {
    return create(handle, handle_capacity, public_key);
  } catch (...) {
    return ORV_SE_REFUSED;
  }
}

int64_t orv_se_sign(const uint8_t* handle, int64_t handle_length, const uint8_t* message,
                    int64_t message_length, const char* reason, uint8_t* signature,
                    int64_t signature_capacity) {
  try {
    return sign(handle, handle_length, message, message_length, reason, signature,
                signature_capacity);
  } catch (...) {
    return ORV_SE_FAILED;
  }
}

int64_t orv_device_name(uint8_t* buffer, int64_t capacity) {
  try {
    // A null buffer or non-positive capacity yields 0, the same as an empty name.
    if (buffer == nullptr || capacity <= 0) return 0;
    return static_cast<int64_t>(orvanta::secure_enclave::copy_whole_characters(
        machine_name(), buffer, static_cast<std::size_t>(capacity)));
  } catch (...) {
    return 0;
  }
}

// Setters replace the callbacks under the config mutex; operations already running keep the copy
// they took.
void orv_se_set_presence(orv_se_presence_fn check, void* context) {
  std::lock_guard lock(config_mutex());
  config_slot().presence = check;
  config_slot().presence_context = context;
}

void orv_se_set_wrapping_key_store(orv_se_key_load_fn load, orv_se_key_save_fn save,
                                   void* context) {
  std::lock_guard lock(config_mutex());
  config_slot().load = load;
  config_slot().save = save;
  config_slot().store_context = context;
}

}  // extern "C"
