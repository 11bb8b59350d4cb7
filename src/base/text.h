// UTF-8 helpers shared by the modules that cut or clean text by characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The pieces of text between each sep, empty ones included ("a,,b" gives three).
std::vector<std::string_view> split_text(std::string_view text, char sep);

// Equal when ASCII letters are compared without case (header names, cookie attributes).
bool ascii_iequals(std::string_view a, std::string_view b);

// Every byte a tab or visible ASCII (0x20 to 0x7E).
bool is_visible_ascii(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Each '%' followed by two hexadecimal digits becomes that byte; any other '%' stays. With
// plus_is_space, '+' becomes a space too (form encoding).
std::string percent_decode(std::string_view text, bool plus_is_space);

// The '/'-separated segments of path after its first route.size() characters (the route the
// router matched), leading slashes skipped: "/__upload/abc/finish" below "/__upload" is
// {"abc", "finish"}.
std::vector<std::string_view> segments_below(std::string_view path, std::string_view route);

}  // namespace orvanta
