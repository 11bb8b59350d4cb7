// The objects the fake storage holds, by bucket and key, in memory; optionally also the files
// of a real storage server's root folder, read when asked for (for benchmarks whose uploads go
// to that server). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/http_message.h"

namespace orvanta::testing {

struct StoredObject {
  std::string bytes;         // empty when the upload was only counted and hashed
  std::string content_type;  // as uploaded; empty when none was given
  std::string etag;          // quoted MD5 of the bytes, as S3 gives it for a single PUT
  std::uint64_t size = 0;
  std::string sha256;         // lower-case hex of the bytes
  HeaderList put_headers;     // the headers of the PUT that stored it
  std::int64_t modified = 0;  // Unix seconds when it was stored (read, for a file on disk)
};

class ObjectStore {
 public:
  void put(std::string_view bucket, std::string_view key, std::string bytes,
           std::string content_type = {}, HeaderList put_headers = {});
  // An object whose bytes were not kept, only its size and digests.
  void put_digest(std::string_view bucket, std::string_view key, std::uint64_t size,
                  std::string sha256, std::string etag, std::string content_type,
                  HeaderList put_headers);
  // An object held in memory, else (with a disk root) the file root/KEY of any bucket, which
  // is read anew each time. Keys with empty, "." or ".." segments are never read from disk.
  std::optional<StoredObject> get(std::string_view bucket, std::string_view key) const;
  void set_disk_root(std::filesystem::path root);
  bool remove(std::string_view bucket, std::string_view key);
  // (bucket, key) of every object, sorted.
  std::vector<std::pair<std::string, std::string>> keys() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path disk_root_;
  std::map<std::pair<std::string, std::string>, StoredObject, std::less<>> objects_;
};

// The quoted lower-case hex MD5 of bytes.
std::string etag_of(std::string_view bytes);
// The lower-case hex SHA-256 of bytes.
std::string sha256_of(std::string_view bytes);

}  // namespace orvanta::testing
