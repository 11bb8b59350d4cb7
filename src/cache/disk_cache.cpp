/*
 * Stores each listing body on disk, sealed with AES-256-GCM, in one folder per owner id. The key
 * is loaded from the secret store, or made fresh and saved there. A write seals outside any lock,
 * then checks the generation and owner under the owner lock before the file is renamed into place;
 * every kCachePruneEvery-th write trims that owner's folder, oldest first. A read copies the
 * owner, refuses while an announced owner differs, and deletes any entry that fails to decrypt.
 * The owner file at the folder root records the last owner across launches, so that a different
 * user leads to a full wipe, keys included.
 */
#include "cache/disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/data_dirs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "crypto/fragment_cipher.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

// Binds every entry to this cache's format; 18 ASCII characters.
constexpr std::string_view kAadLabel = "orvanta-listing-v1";
// Any edit to the label changes the AAD of every entry, so existing files then fail to decrypt and
// are deleted as they are read.
static_assert(kAadLabel.size() == 18);

constexpr std::string_view kOwnerFile = "owner";

// Returns the digit's value, or -1 for any other character so that decode_key can reject the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts exactly 64 hex digits of either case and yields 32 bytes; the pair "0f" gives 0*16+15 =
// 15. Anything else yields nothing, and cache_key then makes a new key.
std::optional<WipedBytes> decode_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  WipedBytes out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// Reads the whole file through iostreams with no size cap. A missing file gives nothing, and an
// empty one gives an empty string. It is used only for the owner file.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// O_NOFOLLOW makes a symbolic link at the entry path fail to open, and reads interrupted by a
// signal are retried.
std::optional<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // A sealed entry is never larger than the limit plus nonce and tag.
    if (out.size() > kCacheEntryLimit + 64) return std::nullopt;
  }
  return out;
}

// Errors are swallowed through ec, so a folder that cannot be removed is simply left in place.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points at.
  fs::remove_all(path, ec);
}

// Turns the folder helper's result into a Status and drops the path it returns.
Status create_private_dir(const fs::path& folder) {
  auto made = ensure_private_folder(folder);
  if (!made) return fail(made.error());
  return {};
}

// Strips spaces, tabs and line ends from both sides, so an owner file ending in a newline still
// matches; all-blank text gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The 0 byte after each part keeps part boundaries distinct: {"ab","c"} and {"a","bc"} hash
// different byte streams. A hashing failure throws, so callers such as entry_path never get an
// empty name.
std::string sha256_of_parts(const std::vector<std::string_view>& parts) {
  crypto::Sha256 hash;
  static constexpr unsigned char zero = 0;
  for (std::string_view part : parts) {
    hash.update(part);
    hash.update(std::span<const unsigned char>(&zero, 1));
  }
  Result<std::string> hex = hash.finish_hex();
  if (!hex) throw std::runtime_error("SHA-256 failed");
  return hex->substr(0, 32);
}

// Upper-case digits are refused, matching the lower-case output of sha256_of_parts.
bool valid_owner_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::array<unsigned char, 4> raw{};
  if (auto ok = random_bytes(raw); !ok) return ok;
  std::uint32_t number = 0;
  std::memcpy(&number, raw.data(), raw.size());
  fs::path tmp = path;
  tmp.replace_extension("tmp" + std::to_string(number));

  // The temporary name takes a random 32-bit number as its extension: "a/x.bin" becomes something
  // like "a/x.tmp123456". O_EXCL fails rather than reuse a name that already exists.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  // A write may store fewer bytes than asked, so the loop resumes from done until every byte is
  // out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = std::strerror(errno);
      ::unlink(tmp.c_str());
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a deferred write error, so its result is checked. release hands the
  // descriptor over, so UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(error);
  }
  // rename replaces the target in one step, so a reader sees either the old entry or the whole new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(error);
  }
  return {};
}

// lstat sizes links and other non-folders without following them, and folders are skipped.
void prune_cache(const fs::path& folder) {
  struct Item {
    fs::path path;
    struct timespec mtime;
    std::uintmax_t size;
  };
  std::vector<Item> items;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    items.push_back({it->path(), st.st_mtim, static_cast<std::uintmax_t>(st.st_size)});
    total += static_cast<std::uintmax_t>(st.st_size);
  }
  std::size_t count = items.size();
  // Nothing is sorted or removed while both limits hold, as with 1999 files totalling 60 MiB.
  if (count <= kCacheFileLimit && total <= kCacheBytesLimit) return;
  // Oldest modification time first, down to the nanosecond; stable_sort keeps directory order
  // among equal times.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const Item& item : items) {
    // With 2003 files, the first three that remove cleanly go, provided the byte limit then holds.
    // A failed remove leaves count and total unchanged, so the next file is tried.
    if (count <= kCacheFileLimit && total <= kCacheBytesLimit) break;
    std::error_code rm;
    if (fs::remove(item.path, rm) && !rm) {
      --count;
      total -= item.size;
    }
  }
}

DiskCache::DiskCache(fs::path folder, std::string base_text, std::unique_ptr<KeyStore> store,
                     std::optional<std::string> owner_id)
    : folder_(std::move(folder)),
      base_text_(std::move(base_text)),
      store_(std::move(store)),
      owner_id_(std::move(owner_id)) {}

// base_text_ is hashed with the user id, so the same user under the same base always gets the same
// folder, and a different base gives a different one.
std::string DiskCache::owner_id_for(std::string_view user_id) const {
  return sha256_of_parts({base_text_, user_id});
}

std::optional<std::string> DiskCache::owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_id_;
}

// Once set, the flag stays set, and each later call only replaces the expected owner. Moving the
// generation makes every write fetched before this call drop out.
void DiskCache::expect_owner(std::optional<std::string> owner_id) {
  {
    std::lock_guard lock(expected_mutex_);
    expected_set_ = true;
    expected_owner_ = std::move(owner_id);
  }
  generation_.fetch_add(1);
}

// The key is hashed into a fixed 32-digit file name, so query text with slashes or dots never
// reaches the path.
fs::path DiskCache::entry_path(const std::string& owner, std::string_view key) const {
  return folder_ / owner / (sha256_of_parts({key}) + ".bin");
}

// The AAD binds owner and key, so a file moved into another owner's folder, or renamed to another
// key, fails the GCM check. Owner o with key /api/tree gives "orvanta-listing-v1|o|/api/tree".
std::string DiskCache::aad(const std::string& owner, std::string_view key) const {
  std::string out(kAadLabel);
  out += "|";
  out += owner;
  out += "|";
  out += key;
  return out;
}

// Tries the key in memory first, then the stored hex key, then a new random key that is saved to
// the store before use.
std::optional<WipedBytes> DiskCache::cache_key() {
  std::lock_guard key_lock(key_mutex_);
  if (memory_key_) return memory_key_;
  if (std::optional<WipedString> stored = store_->load()) {
    std::optional<WipedBytes> decoded = decode_key(stored->view());
    // The hex copy is wiped as soon as it is decoded; a stored value that does not decode falls
    // through to a new key.
    stored->wipe();
    if (decoded) {
      memory_key_ = decoded;
      return decoded;
    }
  }
  WipedBytes fresh(32);
  // Without random bytes there is no key, and the calling read or write acts as if the cache were
  // off.
  if (!random_bytes(fresh)) return std::nullopt;
  WipedString hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : fresh) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0f]);
  }
  // The new key is saved before any entry is sealed with it; if saving fails, nothing is read or
  // written with it.
  Status saved = store_->save(hex.view());
  hex.wipe();
  if (!saved) {
    log::warn(log::Target::cache, "listing cache off: couldn't save its key: {}", saved.error());
    return std::nullopt;
  }
  // Entries sealed under a lost key can never be read again.
  std::unique_lock owner_lock(owner_mutex_, std::try_to_lock);
  // valid_owner_id keeps a malformed id from naming the folder that remove_tree deletes.
  if (owner_lock.owns_lock() && owner_id_ && valid_owner_id(*owner_id_)) {
    remove_tree(folder_ / *owner_id_);
    (void)create_private_dir(folder_ / *owner_id_);
  }
  memory_key_ = fresh;
  return fresh;
}

void DiskCache::write_cache_entry(std::string_view key, std::string_view body,
                                  std::uint64_t generation) {
  if (body.size() > kCacheEntryLimit) {
    // The stored copy is older than what the service now sends: it must not paint.
    remove_cache_entry(key);
    return;
  }
  if (!enabled()) return;
  // The owner is copied under the lock and then used unlocked for the slow key and sealing work;
  // the check under the lock further down confirms it is still current.
  std::optional<std::string> owner;
  {
    std::lock_guard lock(owner_mutex_);
    owner = owner_id_;
  }
  if (!owner) return;
  std::optional<WipedBytes> secret = cache_key();
  if (!secret) return;

  // A fresh random nonce is made for each write. The file stores it in front of ciphertext and
  // tag, and read_cache_entry splits it off again.
  std::array<unsigned char, crypto::kNonceBytes> nonce{};
  if (!random_bytes(nonce)) return;
  Result<std::string> sealed = crypto::encrypt_fragment(
      *secret, nonce, aad(*owner, key),
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size()));
  if (!sealed) return;
  std::string bytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  bytes += *sealed;

  {
    // Checked and written under the owner lock: a change of user in between drops the write.
    std::lock_guard lock(owner_mutex_);
    // If a listing was fetched at generation 5 and expect_owner has since moved it to 6, the load
    // gives 6 and the write is dropped.
    if (generation_.load() != generation || owner_id_ != owner) return;
    if (!create_private_dir(folder_ / *owner)) return;
    if (Status written = write_file_atomically(entry_path(*owner, key), bytes); !written) {
      log::warn(log::Target::cache, "listing cache write failed: {}", written.error());
      return;
    }
  }
  // Pruning runs outside the owner lock. The count is shared by all owners, so every 50th
  // successful write, of any owner, prunes the folder of the owner just written.
  bool prune = false;
  {
    std::lock_guard lock(count_mutex_);
    write_count_ += 1;
    prune = write_count_ % kCachePruneEvery == 0;
  }
  if (prune) prune_cache(folder_ / *owner);
}

// Runs under the owner lock so the entry removed belongs to the owner in force; with no owner
// nothing is removed, and errors are ignored.
void DiskCache::remove_cache_entry(std::string_view key) {
  std::lock_guard lock(owner_mutex_);
  if (!owner_id_) return;
  std::error_code ec;
  fs::remove(entry_path(*owner_id_, key), ec);
}

std::optional<WipedString> DiskCache::read_cache_entry(std::string_view key) {
  if (!enabled()) return std::nullopt;
  std::optional<std::string> owner;
  {
    std::lock_guard lock(owner_mutex_);
    owner = owner_id_;
  }
  if (!owner) return std::nullopt;
  {
    // A sign-in or a change of user is under way: the owner in force is not the person's.
    std::lock_guard lock(expected_mutex_);
    if (expected_set_ && expected_owner_ != owner) return std::nullopt;
  }
  const fs::path path = entry_path(*owner, key);
  std::optional<std::string> file = read_file(path);
  // A file no longer than the nonce holds no tag, so it is a miss without touching the key.
  if (!file || file->size() <= crypto::kNonceBytes) return std::nullopt;
  // The key is fetched only once a file exists, so a miss never creates a new key.
  std::optional<WipedBytes> secret = cache_key();
  if (!secret) return std::nullopt;

  WipedBytes sealed(file->begin() + crypto::kNonceBytes, file->end());
  const std::span<const unsigned char> nonce(reinterpret_cast<const unsigned char*>(file->data()),
                                             crypto::kNonceBytes);
  // A wrong key, a moved file or altered bytes all fail here; the file is deleted so later reads
  // miss at once.
  if (!crypto::decrypt_fragment_in_place(sealed, *secret, nonce, aad(*owner, key))) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  WipedString body(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return body;
}

// The owner file survives launches. When it names someone else, everything in the folder, both
// keys included, is wiped before the new folder is made; with no owner file there is no wipe.
void DiskCache::set_cache_owner(std::string_view user_id) {
  if (!enabled()) return;
  const std::string next = owner_id_for(user_id);
  std::lock_guard lock(owner_mutex_);
  // The same owner again changes nothing, not even the owner file.
  if (owner_id_ == next) return;
  if (std::optional<std::string> recorded = read_small_file(folder_ / kOwnerFile)) {
    if (trimmed(*recorded) != next) wipe_listing_cache_locked();
  }
  (void)create_private_dir(folder_ / next);
  (void)write_file_atomically(folder_ / kOwnerFile, next);
  owner_id_ = next;
}

void DiskCache::forget_owner_in_memory() {
  std::lock_guard lock(owner_mutex_);
  owner_id_.reset();
}

// Deletes every item in the cache folder, owner file included, then drops the key in memory and in
// the store, so the next write makes a new key. Callers hold the owner lock; the key lock is taken
// second, as the lock order requires.
void DiskCache::wipe_listing_cache_locked() {
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status makes a link to a folder be removed as a link rather than walked into.
    if (fs::is_directory(fs::symlink_status(it->path(), type_ec))) {
      remove_tree(it->path());
    } else {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  {
    std::lock_guard key_lock(key_mutex_);
    memory_key_.reset();  // WipedBytes zero themselves as they go
  }
  if (store_) store_->remove();
  log::info(log::Target::cache, "listing cache wiped");
}

void DiskCache::clear_cache() {
  std::lock_guard lock(owner_mutex_);
  // Also run without an announcement (the session check, /__forget): a listing in flight
  // must not land after the wipe.
  generation_.fetch_add(1);
  wipe_listing_cache_locked();
  owner_id_.reset();
}

// The cache uses the path that ensure_private_folder returns. A missing or unreadable owner file
// simply leaves the cache with no owner.
Result<std::shared_ptr<DiskCache>> open_disk_cache(const fs::path& cache_folder,
                                                   std::string base_text,
                                                   std::unique_ptr<KeyStore> store) {
  auto folder = ensure_private_folder(cache_folder / "listings.noindex");
  if (!folder) return fail(folder.error());
  std::optional<std::string> owner;
  const fs::path owner_file = *folder / kOwnerFile;
  if (std::optional<std::string> text = read_small_file(owner_file)) {
    std::string id = trimmed(*text);
    if (valid_owner_id(id)) {
      owner = std::move(id);
    } else {
      // It names the folder that a lost key empties: never trust a name that is not an id.
      std::error_code ec;
      fs::remove(owner_file, ec);
    }
  }
  return std::make_shared<DiskCache>(*folder, std::move(base_text), std::move(store),
                                     std::move(owner));
}

}  // namespace orvanta
