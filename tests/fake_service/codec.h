// The fake's own encodings, written on OpenSSL alone so that the fake needs nothing of the
// product and checks the client against an independent version: Base64, the fragments'
// associated data, random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::testing {

// Standard Base64 with padding.
std::string to_base64(std::string_view bytes);
// Nothing for text that is not padded standard Base64.
std::optional<std::string> from_base64(std::string_view text);

// A fragment's associated data as the service lays it out: empty for version 0, else
// "1|FILE_ID|" and the sequence and count as 4-byte big-endian numbers.
std::string aad_for(std::uint32_t version, std::string_view file_id, std::uint32_t sequence,
                    std::uint32_t count);

// n bytes from OpenSSL's generator; throws when it has none.
std::string random_bytes(std::size_t n);

}  // namespace orvanta::testing
