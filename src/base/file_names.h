// File names for the disk, and MIME types for uploads read from the disk. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

inline constexpr std::size_t kMaxFileNameBytes = 200;

// A name fit for the disk: never empty, no path separator or control character, no invisible
// format character (bidirectional controls, zero-width marks: dropped, the rest kept), no
// leading dot, never "." or "..", at most 200 bytes of UTF-8, no white space at either end.
// Idempotent: safe_file_name(safe_file_name(x)) == safe_file_name(x).
std::string safe_file_name(std::string_view name);

// The MIME type for the name's extension, or the empty text when it is not in the table.
std::string_view mime_for_extension(std::string_view name);

}  // namespace orvanta
