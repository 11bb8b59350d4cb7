// The check-out record (.orvanta-session.json in each check-out folder): what service file the
// working copy belongs to, its content when it was last in step, and who opened it. Compact
// JSON with the keys in field order; mtime_ns may exceed 64 bits, so the numbers are read and
// written as text here rather than by the JSON library. Blocking file work; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta {

__extension__ typedef unsigned __int128 u128;

inline constexpr std::string_view kRecordName = ".orvanta-session.json";
inline constexpr std::string_view kRecordTempName = ".orvanta-session.json.tmp";
inline constexpr std::string_view kSnapshotName = ".orvanta-snapshot";

struct Meta {
  std::string node_id;
  std::string name;    // always a name that safe_file_name leaves unchanged
  std::string sha256;  // 64 hex digits
  std::uint64_t size = 0;
  std::uint64_t opened_at = 0;  // Unix seconds
  u128 mtime_ns = 0;            // of the working copy when it was last in step
  std::string server_sha256;    // empty when unknown
  std::string user;             // empty when unknown
  bool operator==(const Meta&) const = default;
};

// The record's text: one compact object, keys in field order.
Result<std::string> write_session_meta(const Meta& meta);

// The six required keys, server_sha256 and user defaulting to empty, other keys ignored; a
// repeated key, a number that is not a plain non-negative integer (or above 64 bits where
// only mtime_ns may be) or any other fault is an error. The name is not checked here.
Result<Meta> parse_session_meta(std::string_view text);

// What a check-out folder's record is.
enum class RecordState {
  usable,
  malformed_id,  // the id is not 32 hex digits
  absent,        // no record file
  unusable,      // unreadable or unparsable
  unsafe,        // parses, but its name is not a plain file name
};
struct RecordRead {
  RecordState state = RecordState::absent;
  std::filesystem::path folder;
  Meta meta;          // with usable (and unsafe)
  std::string error;  // with unusable
};
RecordRead read_record(const std::filesystem::path& root, std::string_view id);

// Writes the record into the folder as a private temporary file, synced, then renamed over
// the record, so a reader or a crash meets the old record or the new one, never a part.
Status write_record_file(const std::filesystem::path& folder, const Meta& meta);

// SHA-256 of the whole file in 1 MiB reads, lower-case hex; nothing when it can't be read or
// is not a regular file (a link in its place is not followed).
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// A file time in nanoseconds since the epoch; 0 before it.
u128 system_time_ns(const struct timespec& time);

std::string u128_text(u128 value);
// Plain decimal digits only (no sign, at most 39 digits and no overflow).
std::optional<u128> parse_u128(std::string_view text);

}  // namespace orvanta
