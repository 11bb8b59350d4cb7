// The update side of the fake: a test signer whose Ed25519 key pair is made when the test runs
// (no private key is kept anywhere), writing minisign-format key and signature texts, and a
// TLS listener on loopback for the host "downloads.orvanta.test" that publishes a feed and
// its packages. Knobs make the published signature wrong in each way the updater must refuse.
// Thread-safe: the listener's thread reads what the test thread sets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/http_message.h"

namespace orvanta::testing {

class TestSigner {
 public:
  // A fresh key pair with a random key id, or with the given id.
  TestSigner();
  explicit TestSigner(std::array<unsigned char, 8> key_id);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }
  // The build's form of the public key: Base64 of the two-line public-key text.
  std::string public_key() const;
  // Base64 of the four-line signature text of package with that trusted comment.
  std::string sign(std::string_view package, std::string_view trusted_comment) const;

 private:
  std::array<unsigned char, 8> key_id_{};
  struct Key;
  std::unique_ptr<Key> key_;
};

// "timestamp:1765000000\tfile:orvanta-desktop\tversion:V\tplatform:P" (the parts given).
std::string trusted_comment(std::optional<std::string> version,
                            std::optional<std::string> platform);
// The signature text with its trusted comment line replaced (the signatures kept).
std::string edit_trusted_comment(std::string_view signature_base64, std::string_view comment);

class UpdateFeed {
 public:
  static constexpr std::string_view kHost = "downloads.orvanta.test";

  // Starts the listener; the CA certificate is written to folder/update-ca.pem.
  explicit UpdateFeed(const std::filesystem::path& folder);
  ~UpdateFeed();

  std::string base() const;  // "https://downloads.orvanta.test:PORT/desktop"
  std::filesystem::path ca_file() const;
  std::vector<std::string> connect_to() const;

  // Publishes body at path ("/desktop/..."); replaces what was there.
  void publish(const std::string& path, std::string body);
  // The fault of the next requests for path (cut, stall, status ...).
  void set_fault(const std::string& path, std::optional<Fault> fault);
  std::size_t requests(const std::string& path) const;
  // The headers of every request received, in order.
  std::vector<HeaderList> request_headers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
