// UTF-8 helpers shared by the modules that cut or clean text by characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

bool is_valid_utf8(std::string_view text);

// Invalid sequences become U+FFFD, one per bad byte.
std::string to_valid_utf8(std::string_view text);

// Reads one code point at text[pos] and advances pos past it; an invalid byte reads as U+FFFD
// and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The first max_chars characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// White space in the Unicode sense (White_Space property).
bool is_unicode_space(char32_t cp);

// Unicode white space trimmed from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// ASCII white space trimmed from both ends (space, tab, CR, LF, FF, VT).
std::string_view trim_ascii(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace orvanta
