// Random ids and standard Base64.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvanta {

// Fills the buffer from the operating system's secure random source.
Status random_bytes(std::span<unsigned char> out);

// 16 random bytes written as 32 lower-case hexadecimal characters: job, drop, check-out and
// preview folder ids.
std::string new_id();

// True for exactly 32 hexadecimal digits, of either case.
bool is_hex_id(std::string_view text);

std::string hex_lower(std::span<const unsigned char> bytes);

// Standard alphabet with padding.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// Accepts only the standard alphabet with correct padding; nothing on any other input.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace orvanta
