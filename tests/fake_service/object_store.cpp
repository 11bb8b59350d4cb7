/*
 * Keeps uploaded objects in a mutex-guarded map keyed by (bucket, key) and, when a disk root is
 * set, falls back on a miss to reading root/KEY from disk. put hashes the bytes itself, while
 * put_digest takes a size and digests already worked out, so both fill the same StoredObject
 * shape. get returns a copy, so no caller holds a reference into the map, and it drops the lock
 * before touching the disk so a slow read never blocks other threads' puts.
 */
#include "fake_service/object_store.h"

#include <openssl/evp.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvanta::testing {

namespace {

// Runs the named OpenSSL digest in one call and writes each byte as two lower-case hex digits,
// high nibble first: the byte 0xA5 becomes "a5". Throws rather than return a partial string.
std::string hex_digest(const char* name, std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_digest(nullptr, name, nullptr, bytes.data(), bytes.size(), md, &n) != 1)
    throw std::runtime_error(std::string(name) + " failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// A key that stays inside the root folder: relative, with no empty, "." or ".." segment.
bool contained_key(std::string_view key) {
  // Walks the segments between slashes: "a/b" passes, but "/a", "a/", "a//b" and "a/../b" each
  // yield an empty or dot segment and fail.
  if (key.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    // On the last segment find gives npos; min clamps it to the size so the substr and the end
    // test below still work.
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

}  // namespace

std::string etag_of(std::string_view bytes) {
  return "\"" + hex_digest("MD5", bytes) + "\"";
}

std::string sha256_of(std::string_view bytes) {
  return hex_digest("SHA256", bytes);
}

void ObjectStore::put(std::string_view bucket, std::string_view key, std::string bytes,
                      std::string content_type, HeaderList put_headers) {
  // Fields go in declaration order with bytes left empty, because etag_of and sha256_of still read
  // bytes here; it is moved in only afterwards.
  StoredObject object{{},           std::move(content_type), etag_of(bytes),
                      bytes.size(), sha256_of(bytes),        std::move(put_headers)};
  object.bytes = std::move(bytes);
  object.modified = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard lock(mutex_);
  // Replaces any object already stored under the same bucket and key.
  objects_[{std::string(bucket), std::string(key)}] = std::move(object);
}

void ObjectStore::put_digest(std::string_view bucket, std::string_view key, std::uint64_t size,
                             std::string sha256, std::string etag, std::string content_type,
                             HeaderList put_headers) {
  StoredObject object{{},   std::move(content_type), std::move(etag),
                      size, std::move(sha256),       std::move(put_headers)};
  object.modified = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard lock(mutex_);
  objects_[{std::string(bucket), std::string(key)}] = std::move(object);
}

std::optional<StoredObject> ObjectStore::get(std::string_view bucket, std::string_view key) const {
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::pair{std::string(bucket), std::string(key)});
    // An object in memory shadows a disk file of the same key.
    if (it != objects_.end()) return it->second;
    // The root is copied out so that the file is read without the lock held.
    root = disk_root_;
  }
  // The bucket plays no part on disk: every bucket maps onto the same root/KEY.
  if (root.empty() || !contained_key(key)) return std::nullopt;
  const std::filesystem::path file = root / key;
  std::error_code ec;
  // A missing file or a directory gives nullopt; the error_code keeps the check from throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // A disk file has no content type or PUT headers, and its modified time is the moment it was
  // read.
  StoredObject object{{}, {}, etag_of(bytes), bytes.size(), sha256_of(bytes), {}};
  object.bytes = std::move(bytes);
  object.modified = static_cast<std::int64_t>(std::time(nullptr));
  return object;
}

void ObjectStore::set_disk_root(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  disk_root_ = std::move(root);
}

bool ObjectStore::remove(std::string_view bucket, std::string_view key) {
  std::lock_guard lock(mutex_);
  return objects_.erase(std::pair{std::string(bucket), std::string(key)}) > 0;
}

std::vector<std::pair<std::string, std::string>> ObjectStore::keys() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(mutex_);
  // The map is ordered, so pairs come out sorted by bucket, then key.
  for (const auto& [name, object] : objects_) out.push_back(name);
  return out;
}

}  // namespace orvanta::testing
