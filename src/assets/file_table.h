// The embedded file table: the built-in pages and scripts, stored Brotli-compressed in the
// executable and unpacked afresh on every lookup (nothing is cached). A file whose stored bytes
// don't decode counts as missing. Read-only; callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded.h"

namespace orvanta {

// The whole of one Brotli stream (RFC 7932); nothing when the bytes are not exactly one valid
// stream (corrupt, cut short, or followed by other bytes).
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

class FileTable {
 public:
  // The table built into the executable.
  FileTable();
  // Another table of compressed files, named with a leading '/' (tests).
  explicit FileTable(std::span<const embedded::Blob> files);

  // The unpacked bytes of a file, its name given with or without the leading '/'. Names match
  // exactly: case-sensitive, no other normalisation.
  std::optional<std::string> lookup(std::string_view name) const;

  // Every file name in the table, with its leading '/'.
  std::vector<std::string_view> names() const;

 private:
  std::span<const embedded::Blob> files_;
};

}  // namespace orvanta
