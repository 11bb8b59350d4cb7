/*
 * Builds a throwaway certificate authority and a server certificate signed by it, each on a fresh
 * P-256 EC key, and hands back both certificates and the server key as PEM text. make_test_ca
 * fills the CA's basic fields and extensions and self-signs it. It then builds the server
 * certificate with the CA as issuer and the identity's DNS names and IP addresses as subject
 * alternative names, and signs it with the CA key. Each OpenSSL step is checked, and a failure
 * becomes an error carrying the library's message from ssl_error_text. write_text_file writes
 * through a temporary file and a rename, so the whole text appears at once.
 */
#include "fake_service/test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fstream>
#include <system_error>

#include "fake_service/ssl_holders.h"

namespace orvanta::testing {

// Takes the oldest queued error, then clears the rest of the thread's queue, so a later failure
// never reports a stale message. Longer texts are cut to fit 256 bytes.
std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

namespace {

// One week in seconds.
constexpr long kValidSeconds = 7L * 24 * 3600;

Result<PkeyPtr> make_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("key generation failed: " + ssl_error_text());
  return key;
}

Status set_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("no random serial: " + ssl_error_text());
  bytes[0] &= 0x7f;  // serials are positive
  std::unique_ptr<BIGNUM, SslDeleter<BIGNUM, BN_free>> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return fail("serial: " + ssl_error_text());
  // X509_get_serialNumber returns the certificate's own integer, so the serial is written in
  // place.
  ASN1_INTEGER* serial = X509_get_serialNumber(cert);
  if (BN_to_ASN1_INTEGER(bn.get(), serial) == nullptr) return fail("serial: " + ssl_error_text());
  return {};
}

Status set_name(X509_NAME* name, const std::string& common_name) {
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  const auto* org = reinterpret_cast<const unsigned char*>("Orvanta test");
  // A length of -1 means the text is read up to its terminator, and a location of -1 appends, so O
  // comes before CN.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) {
    return fail("certificate name: " + ssl_error_text());
  }
  return {};
}

// Fills version, serial, validity, subject, issuer and public key.
Status fill_basics(X509* cert, EVP_PKEY* key, const std::string& common_name, X509_NAME* issuer) {
  // The value 2 means X.509 version 3, which is needed for the extensions added later.
  if (X509_set_version(cert, 2) != 1) return fail("version: " + ssl_error_text());
  if (auto s = set_serial(cert); !s) return s;
  // Start an hour back so small clock differences never make the certificate "not yet valid".
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) == nullptr) {
    return fail("validity: " + ssl_error_text());
  }
  if (auto s = set_name(X509_get_subject_name(cert), common_name); !s) return s;
  // A null issuer makes the certificate self-issued: its issuer name is its own subject.
  X509_NAME* issuer_name = issuer != nullptr ? issuer : X509_get_subject_name(cert);
  if (X509_set_issuer_name(cert, issuer_name) != 1) return fail("issuer: " + ssl_error_text());
  if (X509_set_pubkey(cert, key) != 1) return fail("public key: " + ssl_error_text());
  return {};
}

Status add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both the issuer and the subject lets the "hash" and "keyid:always" values be computed
  // from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return fail("extension " + value + ": " + ssl_error_text());
  if (X509_add_ext(cert, ext.get(), -1) != 1) return fail("add extension: " + ssl_error_text());
  return {};
}

Result<std::string> cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The text goes to a memory BIO and is copied out before the BIO is freed.
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail("PEM: " + ssl_error_text());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return fail("PEM: empty output");
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher, the private key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("PEM: " + ssl_error_text());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || data == nullptr) return fail("PEM: empty output");
  return std::string(data, static_cast<std::size_t>(n));
}

std::string alt_names(const ServerIdentity& identity) {
  std::string text;
  for (const auto& dns : identity.dns_names) text += (text.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : identity.ip_addresses) text += (text.empty() ? "" : ",") + ("IP:" + ip);
  return text;
}

}  // namespace

Result<TestCa> make_test_ca(const ServerIdentity& identity) {
  // The first DNS name also becomes the server certificate's CN.
  if (identity.dns_names.empty()) return fail("a server certificate needs a DNS name");
  auto ca_key = make_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  X509Ptr ca(X509_new());
  if (!ca) return fail("X509_new: " + ssl_error_text());
  if (auto s = fill_basics(ca.get(), ca_key->get(), "Orvanta test CA", nullptr); !s)
    return std::unexpected(s.error());
  // pathlen:0 lets this CA sign only end-entity certificates.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto s = add_extension(ca.get(), ca.get(), nid, value); !s)
      return std::unexpected(s.error());
  }
  // Signing comes after the extensions because the signature covers them.
  if (X509_sign(ca.get(), ca_key->get(), EVP_sha256()) <= 0)
    return fail("CA signature: " + ssl_error_text());

  auto server_key = make_key();
  if (!server_key) return std::unexpected(server_key.error());
  X509Ptr server(X509_new());
  if (!server) return fail("X509_new: " + ssl_error_text());
  if (auto s = fill_basics(server.get(), server_key->get(), identity.dns_names.front(),
                           X509_get_subject_name(ca.get()));
      !s)
    return std::unexpected(s.error());
  // Every value is a std::string so that all pairs share one type, since alt_names returns a
  // string.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                            std::pair{NID_subject_alt_name, alt_names(identity)}}) {
    if (auto s = add_extension(server.get(), ca.get(), nid, value); !s)
      return std::unexpected(s.error());
  }
  if (X509_sign(server.get(), ca_key->get(), EVP_sha256()) <= 0)
    return fail("server signature: " + ssl_error_text());

  TestCa out;
  // All three conversions run before any check, and the first error in the order CA, server, key
  // is returned.
  auto ca_text = cert_pem(ca.get());
  auto server_text = cert_pem(server.get());
  auto key_text = key_pem(server_key->get());
  if (!ca_text) return std::unexpected(ca_text.error());
  if (!server_text) return std::unexpected(server_text.error());
  if (!key_text) return std::unexpected(key_text.error());
  out.ca_pem = std::move(*ca_text);
  out.server_cert_pem = std::move(*server_text);
  out.server_key_pem = std::move(*key_text);
  return out;
}

Status write_text_file(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // Missing parent directories are created first; a failure there stops the write.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("can't create " + file.parent_path().string() + ": " + ec.message());
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("can't write " + tmp.string());
    // Sets mode rw-r--r-- on the temporary file.
    std::filesystem::permissions(
        tmp,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        ec);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return fail("can't write " + tmp.string());
  }
  // A reader waiting for the file never sees it half written.
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail("can't move " + tmp.string() + ": " + ec.message());
  return {};
}

}  // namespace orvanta::testing
