// orvanta-fragment-tool: the host's fragment cipher on standard input and output, so that the
// page tests can check fragments across the two implementations (test-only).
//
//   orvanta-fragment-tool seal|open KEY_B64 NONCE_B64 AAD_VERSION FILE_ID SEQUENCE COUNT
//
// seal reads the plaintext and writes the sealed fragment (ciphertext, then the tag); open does
// the reverse. A failure prints its text on standard error and exits 1 (2 for a bad command).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/wiped.h"
#include "crypto/fragment_cipher.h"

namespace {

int failed(std::string_view text) {
  std::cerr << text << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanta;
  if (argc != 8) {
    std::cerr << "usage: orvanta-fragment-tool seal|open KEY_B64 NONCE_B64 AAD_VERSION FILE_ID "
                 "SEQUENCE COUNT\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto key = base64_decode(argv[2]);
  const auto nonce = base64_decode(argv[3]);
  if (!key || !nonce || (mode != "seal" && mode != "open")) return failed("bad arguments");
  auto aad = crypto::fragment_aad(argv[5], static_cast<std::uint32_t>(std::stoul(argv[6])),
                                  static_cast<std::uint32_t>(std::stoul(argv[7])),
                                  static_cast<std::uint32_t>(std::stoul(argv[4])));
  if (!aad) return failed(aad.error());

  std::cin >> std::noskipws;
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  std::string output;
  if (mode == "seal") {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    auto sealed = crypto::encrypt_fragment(*key, *nonce, *aad, {p, input.size()});
    if (!sealed) return failed(sealed.error());
    output = std::move(*sealed);
  } else {
    WipedBytes bytes(input.begin(), input.end());
    if (Status opened = crypto::decrypt_fragment_in_place(bytes, *key, *nonce, *aad); !opened) {
      return failed(opened.error());
    }
    output.assign(bytes.begin(), bytes.end());
  }
  std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
  std::cout.flush();
  return std::cout ? 0 : 1;
}
