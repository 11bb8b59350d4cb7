// The objects the fake storage holds, by bucket and key, in memory. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

struct StoredObject {
  std::string bytes;
  std::string content_type;  // as uploaded; empty when none was given
  std::string etag;          // quoted MD5 of the bytes, as S3 gives it for a single PUT
};

class ObjectStore {
 public:
  void put(std::string_view bucket, std::string_view key, std::string bytes,
           std::string content_type = {});
  std::optional<StoredObject> get(std::string_view bucket, std::string_view key) const;
  bool remove(std::string_view bucket, std::string_view key);
  // (bucket, key) of every object, sorted.
  std::vector<std::pair<std::string, std::string>> keys() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, StoredObject, std::less<>> objects_;
};

// The quoted lower-case hex MD5 of bytes.
std::string etag_of(std::string_view bytes);

}  // namespace orvanta::testing
