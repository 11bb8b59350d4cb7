// The encrypted listing cache (listings.noindex) for the page's first paint after launch.
// Every successful GET of a listing that the API proxy passes on is kept, sealed with
// AES-256-GCM under a key held in the secret store, in one folder per signed-in user. All
// members but the owner hints do blocking work (files, the secret store): blocking pool only.
//
// Lock order: the owner lock, then the key lock. The key path only tries the owner lock.
// The generation counts every change of owner and every clear: a listing fetched before such
// a change is never written after it, so one user's listing never lands in another's folder.
// The proxy's hook announces each change (expect_owner, which moves the generation) and then
// runs the changes, writes and removals one after another in the order it saw the replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wiped.h"
#include "session/key_store.h"

namespace orvanta {

inline constexpr std::size_t kCacheEntryLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kCacheFileLimit = 2000;
inline constexpr std::uintmax_t kCacheBytesLimit = 64ull * 1024 * 1024;
inline constexpr std::uint32_t kCachePruneEvery = 50;

// SHA-256 over each part followed by one 0 byte; the first 16 bytes as 32 lower-case hex digits.
std::string sha256_of_parts(const std::vector<std::string_view>& parts);

// True for exactly 32 lower-case hex digits: the only owner ids the cache uses as folder names.
bool valid_owner_id(std::string_view text);

// Writes bytes to a temporary file beside path (O_EXCL, 0600) and renames it over path.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Keeps at most kCacheFileLimit files and kCacheBytesLimit bytes in folder, oldest out.
void prune_cache(const std::filesystem::path& folder);

class DiskCache {
 public:
  // A null store means no secret store: the cache is off.
  DiskCache(std::filesystem::path folder, std::string base_text, std::unique_ptr<KeyStore> store,
            std::optional<std::string> owner_id);

  const std::filesystem::path& folder() const { return folder_; }

  // The owner generation, read by the proxy before it forwards a request.
  std::uint64_t generation() const { return generation_.load(); }
  // The owner id for a user of this service.
  std::string owner_id_for(std::string_view user_id) const;

  // Hints from the proxy's hook, on the request's task (no blocking work): the owner the
  // next owner change will set (none: sign-in or sign-out under way). Reads answer nothing
  // while the owner in force differs, and the generation moves on at once.
  void expect_owner(std::optional<std::string> owner_id);

  // The entry of a listing fetched at generation `generation`: written only when no owner
  // change came between. A body over the limit removes the old entry instead.
  void write_cache_entry(std::string_view key, std::string_view body, std::uint64_t generation);
  void remove_cache_entry(std::string_view key);
  std::optional<WipedString> read_cache_entry(std::string_view key);

  // The user of a 200 /api/me: switches the owner, wiping the cache when another owner used it.
  // Announced by expect_owner first, which moved the generation: a listing asked for after
  // the announcement belongs to this owner and is still written once the switch has run.
  void set_cache_owner(std::string_view user_id);
  // A sign-in reply: no owner until the next /api/me (no files change). Announced likewise.
  void forget_owner_in_memory();
  // Sign-out or a rejected session: wipes everything and forgets the owner. Moves the
  // generation itself, as the session check and /__forget call it unannounced.
  void clear_cache();

  // The current owner id (tests and the log).
  std::optional<std::string> owner() const;

 private:
  std::optional<WipedBytes> cache_key();
  void wipe_listing_cache_locked();
  std::filesystem::path entry_path(const std::string& owner, std::string_view key) const;
  std::string aad(const std::string& owner, std::string_view key) const;
  bool enabled() const { return store_ && store_->enabled(); }

  std::filesystem::path folder_;
  std::string base_text_;
  std::unique_ptr<KeyStore> store_;

  mutable std::mutex key_mutex_;
  std::optional<WipedBytes> memory_key_;

  mutable std::mutex owner_mutex_;
  std::optional<std::string> owner_id_;

  std::mutex count_mutex_;
  std::uint32_t write_count_ = 0;

  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex expected_mutex_;
  bool expected_set_ = false;
  std::optional<std::string> expected_owner_;
};

// Makes listings.noindex (mode 0700) in the cache folder and reads its owner file. An owner
// file that is not exactly 32 lower-case hex digits is ignored and deleted.
Result<std::shared_ptr<DiskCache>> open_disk_cache(const std::filesystem::path& cache_folder,
                                                   std::string base_text,
                                                   std::unique_ptr<KeyStore> store);

}  // namespace orvanta
