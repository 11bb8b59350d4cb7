// A throw-away certificate authority made when the fake service starts: a P-256 CA and one
// server certificate it signs, valid for the names the fake answers on. Clients trust the CA
// file and nothing else changes in how they verify peers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvanta::testing {

struct ServerIdentity {
  std::vector<std::string> dns_names;     // may hold one wildcard label on the left
  std::vector<std::string> ip_addresses;  // dotted IPv4
};

struct TestCa {
  std::string ca_pem;           // the CA certificate
  std::string server_cert_pem;  // the server certificate, signed by the CA
  std::string server_key_pem;   // its private key (PKCS#8)
};

// Makes a fresh CA and a server certificate for identity.
Result<TestCa> make_test_ca(const ServerIdentity& identity);

// Writes text to file (mode 0644: it holds public certificates) through a temporary
// sibling, creating the parent folders.
Status write_text_file(const std::filesystem::path& file, const std::string& text);

}  // namespace orvanta::testing
