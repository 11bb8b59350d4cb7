/*
 * Tests the listing cache, which keeps encrypted per-owner copies of listing replies on disk,
 * along with its helpers: cacheable_listing, sha256_of_parts, prune_cache, write_file_atomically
 * and local_data_action. Each test builds a Fixture that opens a cache over a temporary folder and
 * an in-memory key store, then sets an owner before writing, since a write with no owner stores
 * nothing. Every write carries a generation read from the cache, and a write whose generation
 * predates an owner change is dropped. expect_owner announces an owner ahead of set_cache_owner,
 * and reads answer nothing while the announced owner differs from the set one.
 */
#include "cache/disk_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/listing_key.h"
#include "cache/local_data.h"
#include "crypto/fragment_cipher.h"
#include "fakes/eventually.h"
#include "fakes/log_capture.h"
#include "fakes/memory_key_store.h"
#include "fakes/temp_dir.h"
#include "fakes/test_app.h"
#include "http/url.h"
#include "lib/setup.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kBase = "https://files.orvanta.test/";
constexpr std::string_view kAda = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kKey = "/api/tree?folder=fld_1";
constexpr std::string_view kBody = R"({"children":[{"id":"fil_1","name":"plan.pdf"}]})";

// Members are built in declaration order, so dir, stores and item already exist when the cache
// member calls open(); moving cache above them would open it over unconstructed members.
struct Fixture {
  testing::TempDir dir;
  testing::MemoryKeyStores stores;
  KeychainItem item{std::string(kCacheService), "files.orvanta.test"};
  std::shared_ptr<DiskCache> cache = open();

  // Throws instead of returning null so that a failed open stops the test at once.
  std::shared_ptr<DiskCache> open() {
    auto made = open_disk_cache(dir.path(), std::string(kBase), stores.open(item));
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }
  fs::path folder() const { return dir / "listings.noindex"; }
  // The owner folder's name comes from owner_id_for on the current cache, so it stays right after
  // f.cache is reopened.
  fs::path owner_folder(std::string_view user) const {
    return folder() / cache->owner_id_for(user);
  }
  // An entry's file name is the parts hash of its key plus ".bin", which is how tests find it
  // without reading the cache's own listing.
  fs::path entry(std::string_view user, std::string_view key) const {
    return owner_folder(user) / (sha256_of_parts({key}) + ".bin");
  }
  // Copies the body out as a string, giving nullopt on any miss.
  std::optional<std::string> read(std::string_view key) {
    auto body = cache->read_cache_entry(key);
    if (!body) return std::nullopt;
    return std::string(body->view());
  }
  // Stamps the write with the current generation, so it is never stale against owner changes
  // already made.
  void write(std::string_view key, std::string_view body) {
    cache->write_cache_entry(key, body, cache->generation());
  }
};

// Each part is hashed with a zero byte after it and 16 bytes are kept as 32 hex characters; the
// separator is what makes {"ab"} and {"a","b"} differ.
TEST(ListingCache, PartsHashIsSha256WithZeroSeparators) {
  // SHA-256 of "a\0b\0" is 5f0ccf...; the first 16 bytes as hex.
  crypto::Sha256 h;
  h.update(std::string_view("a\0b\0", 4));
  EXPECT_EQ(sha256_of_parts({"a", "b"}), h.finish_hex()->substr(0, 32));
  EXPECT_NE(sha256_of_parts({"ab"}), sha256_of_parts({"a", "b"}));
}

TEST(ListingCache, CacheableListings) {
  // "/api/tree?folder=" is 17 bytes, so this key is exactly 512 bytes, the longest accepted; one
  // more byte is refused.
  const std::string long_query = "/api/tree?folder=" + std::string(512 - 17, 'x');
  const struct {
    std::string text;
    bool cacheable;
  } cases[] = {
      {"/api/tree?folder=fld_1", true},
      {"/api/tree", true},
      {"/api/shared", true},
      {"/api/shared-by-me", true},
      {"/api/trash", true},
      {"/api/recent?x=1", true},
      {"/api/trees", false},
      {"/api/tree/x", false},
      {"/api/me", false},
      {long_query, true},
      {long_query + "x", false},  // 513 bytes
      {"/api/tree?folder=a#b", false},
      {"/api/tree?folder=a\nb", false},
  };
  // Only the exact listing paths pass, with an optional query; "/api/trees", sub-paths, fragments
  // and newlines are all refused.
  for (const auto& c : cases) {
    EXPECT_EQ(cacheable_listing(c.text).has_value(), c.cacheable) << c.text;
  }
}

// Checks the on-disk form: a 12-byte nonce, ciphertext as long as the body, then a 16-byte tag.
// The owner folder is mode 0700, the file is 0600, and an "owner" file names the current owner id.
TEST(ListingCache, EntryIsNonceCiphertextTagUnderTheOwnersFolder) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  const std::string file = read_file(f.entry(kAda, kKey));
  ASSERT_EQ(file.size(), 12 + kBody.size() + 16);
  EXPECT_EQ(file.find("plan.pdf"), std::string::npos);  // never plaintext on disk
  EXPECT_EQ(fs::status(f.owner_folder(kAda)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(f.entry(kAda, kKey)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(f.folder() / "owner"), f.cache->owner_id_for(kAda));

  // Open it independently: key from the store, associated data label|owner|key.
  const std::string hex = *f.stores.get(f.item);
  // The stored key is 64 hex characters, decoded two at a time into 32 bytes.
  ASSERT_EQ(hex.size(), 64u);
  std::array<unsigned char, 32> key{};
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // Everything after the nonce is the ciphertext with its tag, decrypted in place.
  WipedBytes sealed(file.begin() + 12, file.end());
  // The associated data binds an entry to its owner and key, so the same bytes under another owner
  // or key fail to open.
  const std::string aad =
      "orvanta-listing-v1|" + f.cache->owner_id_for(kAda) + "|" + std::string(kKey);
  ASSERT_TRUE(crypto::decrypt_fragment_in_place(
      sealed, key, std::span(reinterpret_cast<const unsigned char*>(file.data()), 12), aad));
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), kBody);

  EXPECT_EQ(f.read(kKey), std::string(kBody));
  EXPECT_EQ(f.read("/api/tree?folder=other"), std::nullopt);
}

// A 12-byte file holds only a nonce and is treated as a miss and kept; at 13 bytes it is long
// enough to try, fails authentication and is deleted.
TEST(ListingCache, ShortAndDamagedEntries) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  const fs::path path = f.entry(kAda, kKey);
  write_file(path, std::string(12, 'x'));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  EXPECT_TRUE(fs::exists(path));  // 12 bytes: a miss, left in place
  write_file(path, std::string(13, 'x'));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  EXPECT_FALSE(fs::exists(path));  // fails to decrypt: deleted
}

// A body over kCacheEntryLimit is not stored and also deletes the older entry, so the stale
// listing cannot be read back.
TEST(ListingCache, ListingOverTheLimitRemovesTheOldEntry) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  ASSERT_TRUE(fs::exists(f.entry(kAda, kKey)));
  f.write(kKey, std::string(kCacheEntryLimit + 1, ' '));
  EXPECT_FALSE(fs::exists(f.entry(kAda, kKey)));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  f.write(kKey, std::string(kCacheEntryLimit, ' '));  // exactly the limit is kept
  EXPECT_TRUE(fs::exists(f.entry(kAda, kKey)));
}

// A new owner deletes the old owner's folder and the stored key; the next write makes a fresh key,
// different from the first.
TEST(ListingCache, AnotherUserWipesEntriesOwnerFileAndKey) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  const std::string first_key = *f.stores.get(f.item);

  f.cache->set_cache_owner(kBob);
  EXPECT_FALSE(fs::exists(f.owner_folder(kAda)));
  EXPECT_FALSE(f.stores.get(f.item).has_value());
  EXPECT_EQ(read_file(f.folder() / "owner"), f.cache->owner_id_for(kBob));
  EXPECT_EQ(f.read(kKey), std::nullopt);

  f.write(kKey, kBody);
  ASSERT_TRUE(f.stores.get(f.item).has_value());
  EXPECT_NE(*f.stores.get(f.item), first_key);
  EXPECT_EQ(f.read(kKey), std::string(kBody));
}

// Reopening reads the owner file back, so the previous owner's entries can be read right after
// launch.
TEST(ListingCache, RestartKeepsTheOwnerForTheFirstPaint) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  f.cache = f.open();  // a new launch over the same folder and secret store
  EXPECT_EQ(f.cache->owner(), f.cache->owner_id_for(kAda));
  EXPECT_EQ(f.read(kKey), std::string(kBody));
}

// The owner file is kept only as 32 lowercase hex characters, with a trailing newline allowed;
// anything else, including a path-like string, is deleted and leaves no owner.
TEST(ListingCache, OwnerFileMustBeALowerCaseHexId) {
  const struct {
    std::string text;
    bool kept;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef0123456789abcdef\n", true},  // trimmed
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"../../../../../../../../../../tmp", false},
      {"0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_file(f.folder() / "owner", c.text);
    f.cache = f.open();
    EXPECT_EQ(f.cache->owner().has_value(), c.kept) << c.text;
    EXPECT_EQ(fs::exists(f.folder() / "owner"), c.kept) << c.text;
  }
}

// The generation is captured before the owner changes, so this write is dropped even though Bob is
// now the owner.
TEST(ListingCache, ReplyFetchedBeforeAChangeOfUserIsNotWritten) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  const std::uint64_t fetched = f.cache->generation();  // Ada's listing request goes out
  // Ada signs out, Bob signs in, before her reply arrives.
  f.cache->expect_owner(std::nullopt);
  f.cache->forget_owner_in_memory();
  f.cache->expect_owner(f.cache->owner_id_for(kBob));
  f.cache->set_cache_owner(kBob);
  f.cache->write_cache_entry(kKey, kBody, fetched);
  EXPECT_FALSE(fs::exists(f.entry(kBob, kKey)));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  // Bob's own listing is written.
  f.write(kKey, R"({"children":[]})");
  EXPECT_EQ(f.read(kKey), std::string(R"({"children":[]})"));
}

// The page asks for its first listing as soon as /api/me has answered, while the owner
// change that reply announced may still be waiting for the blocking pool.
TEST(ListingCache, ListingAskedForAfterTheSignInIsWrittenOnceItsOwnerIsSet) {
  // Runs with and without Bob's earlier entries. A generation read after both announcements but
  // before set_cache_owner is accepted, and setting Ada removes Bob's folder.
  for (const bool bob_before : {false, true}) {
    Fixture f;
    if (bob_before) {
      f.cache->set_cache_owner(kBob);
      f.write(kKey, kBody);
    }
    f.cache->expect_owner(std::nullopt);                 // the sign-in's reply
    f.cache->expect_owner(f.cache->owner_id_for(kAda));  // its /api/me
    const std::uint64_t asked = f.cache->generation();   // the first listing goes out
    f.cache->forget_owner_in_memory();                   // the announced changes run now
    f.cache->set_cache_owner(kAda);
    f.cache->write_cache_entry(kKey, R"({"children":[]})", asked);
    EXPECT_EQ(f.read(kKey), std::string(R"({"children":[]})")) << bob_before;
    EXPECT_FALSE(fs::exists(f.owner_folder(kBob))) << bob_before;
  }
}

// The proxy's hook as the running app has it: a sign-in, its /api/me and the first listing,
// replies in that order, each listing asked for after /api/me. Every one is written for its
// user, however the blocking pool schedules the work.
TEST(ListingCache, HookAppliesOwnerChangesAndWritesInReplyOrder) {
  // Forty rounds, each with a new user. The hook hands work off, so eventually polls until the
  // listing reads back. The key joins the path, "?" and the query "folder=".
  testing::TestApp t;
  Fixture f;
  t.app.disk_cache = f.cache;
  const ApiObservers::Observer hook = local_data_observer(t.app);
  const std::optional<std::string> none;
  const std::optional<std::string> top = "folder=";
  const std::string key = "/api/tree?folder=";
  for (int i = 0; i < 40; ++i) {
    const std::string user = "user-" + std::to_string(i);
    const std::string me = R"({"user":{"id":")" + user + R"("}})";
    const std::string body = R"({"children":[{"id":")" + user + R"("}]})";
    hook({"POST", "/api/login", none, 200, "{}", f.cache->generation()});
    hook({"GET", "/api/me", none, 200, me, f.cache->generation()});
    hook({"GET", "/api/tree", top, 200, body, f.cache->generation()});
    std::optional<std::string> got;
    testing::eventually([&] { return (got = f.read(key)) == body; });
    ASSERT_EQ(got, body) << user;
    EXPECT_EQ(f.cache->owner(), f.cache->owner_id_for(user));
  }
}

// With Bob announced, Ada's entry is hidden; announcing Ada again shows it; announcing no owner,
// as a sign-in reply does, hides it again.
TEST(ListingCache, ReadsAnswerNothingWhileTheOwnerIsChanging) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  // The hook knows Bob at once; the owner change itself has not run yet.
  f.cache->expect_owner(f.cache->owner_id_for(kBob));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  f.cache->expect_owner(f.cache->owner_id_for(kAda));  // Ada again: her entries are hers
  EXPECT_EQ(f.read(kKey), std::string(kBody));
  f.cache->expect_owner(std::nullopt);  // a sign-in reply
  EXPECT_EQ(f.read(kKey), std::nullopt);
}

// Clearing empties the folder, owner file included, drops the key and logs; with no owner left, a
// later write stores nothing.
TEST(ListingCache, ClearWipesEverythingAndForgetsTheOwner) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  testing::LogCapture log;
  f.cache->clear_cache();
  EXPECT_TRUE(fs::is_empty(f.folder()));
  EXPECT_FALSE(f.cache->owner());
  EXPECT_FALSE(f.stores.get(f.item));
  EXPECT_TRUE(log.contains("listing cache wiped"));
  f.write(kKey, kBody);  // no owner: nothing written
  EXPECT_TRUE(fs::is_empty(f.folder()));
}

TEST(ListingCache, RemoveDeletesTheEntry) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.write(kKey, kBody);
  f.cache->remove_cache_entry(kKey);
  EXPECT_FALSE(fs::exists(f.entry(kAda, kKey)));
}

// When the key store refuses saves, nothing is written, and each write retries the save and warns
// again, so two writes give at least two warnings.
TEST(ListingCache, RefusedKeySaveWarnsAndStoresNothing) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  f.stores.fail_saves("the keyring is locked");
  testing::LogCapture log;
  f.write(kKey, kBody);
  f.write(kKey, kBody);
  EXPECT_FALSE(fs::exists(f.entry(kAda, kKey)));
  EXPECT_EQ(f.read(kKey), std::nullopt);
  int warnings = 0;
  for (const std::string& m : log.messages()) {
    if (m.find("listing cache off: couldn't save its key: the keyring is locked") !=
        std::string::npos)
      ++warnings;
  }
  EXPECT_GE(warnings, 2);  // every write tries again
}

// A stored key that is not 64 hex characters is replaced, and files already in the owner folder
// are deleted because the new key could not open them.
TEST(ListingCache, StoredKeyOfTheWrongShapeIsReplacedAndTheFolderEmptied) {
  Fixture f;
  f.cache->set_cache_owner(kAda);
  write_file(f.owner_folder(kAda) / "stale.bin", "old");
  f.stores.put(f.item, "not-hex");
  f.write(kKey, kBody);
  EXPECT_FALSE(fs::exists(f.owner_folder(kAda) / "stale.bin"));
  EXPECT_EQ(f.stores.get(f.item)->size(), 64u);
  EXPECT_EQ(f.read(kKey), std::string(kBody));
}

// Sets the time 100 hours in the past plus an offset, so a larger offset means a newer file, and
// every file stays well before now.
void set_mtime(const fs::path& path, int seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(100) +
                                std::chrono::seconds(seconds));
}

// kCacheFileLimit + 1 files with rising times; pruning removes only the oldest, 0.bin, leaving
// exactly the limit.
TEST(ListingCache, PruneKeepsTheFileCountLimit) {
  testing::TempDir dir;
  for (std::size_t i = 0; i <= kCacheFileLimit; ++i) {
    const fs::path p = dir / (std::to_string(i) + ".bin");
    write_file(p, "x");
    set_mtime(p, static_cast<int>(i));
  }
  prune_cache(dir.path());
  EXPECT_FALSE(fs::exists(dir / "0.bin"));
  EXPECT_TRUE(fs::exists(dir / "1.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            static_cast<long>(kCacheFileLimit));
}

// Sizes of half plus one and half sum to kCacheBytesLimit + 1, so removing the older file alone
// brings the total within the limit.
TEST(ListingCache, PruneKeepsTheByteLimit) {
  testing::TempDir dir;
  const fs::path older = dir / "older.bin";
  const fs::path newer = dir / "newer.bin";
  write_file(older, "");
  write_file(newer, "");
  fs::resize_file(older, kCacheBytesLimit / 2 + 1);  // sparse: no real disk use
  fs::resize_file(newer, kCacheBytesLimit / 2);
  set_mtime(older, 1);
  set_mtime(newer, 2);
  prune_cache(dir.path());
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
}

// A second write replaces the first and leaves only the target file in the folder; writing fails
// when the parent folder is missing.
TEST(ListingCache, AtomicWriteLeavesNoTemporaryFile) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "owner", "one"));
  ASSERT_TRUE(write_file_atomically(dir / "owner", "two"));
  EXPECT_EQ(read_file(dir / "owner"), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "x.bin", "y"));
}

// Maps replies to actions. /api/me 200 with a string id sets the owner; a numeric id, non-JSON or
// a non-object user gives none; 401 signs out. Login at any status forgets the owner, and logout
// at any status signs out. A listing GET 200 writes under path plus query, 403, 404 and 410 remove
// it, and 500 or a POST does nothing.
TEST(ListingCache, LocalDataActions) {
  using Kind = LocalDataAction::Kind;
  const std::optional<std::string> none;
  const std::optional<std::string> folder = "folder=fld_1";
  const struct {
    std::string_view method, path;
    const std::optional<std::string>& query;
    int status;
    std::string_view body;
    LocalDataAction want;
  } cases[] = {
      {"GET", "/api/me", none, 200, R"({"user":{"id":"u1"}})", {Kind::set_owner, "u1"}},
      {"GET", "/api/me", none, 200, R"({"user":{"id":7}})", {}},
      {"GET", "/api/me", none, 200, "not json", {}},
      {"GET", "/api/me", none, 200, R"({"user":"u1"})", {}},
      {"GET", "/api/me", none, 401, "", {Kind::sign_out, ""}},
      {"GET", "/api/me", none, 500, "", {}},
      {"POST", "/api/login", none, 401, "", {Kind::forget_owner, ""}},
      {"POST", "/api/login", none, 200, "", {Kind::forget_owner, ""}},
      {"POST", "/api/logout", none, 500, "", {Kind::sign_out, ""}},
      {"GET", "/api/tree", folder, 200, "{}", {Kind::write, "/api/tree?folder=fld_1"}},
      {"GET", "/api/tree", none, 200, "{}", {Kind::write, "/api/tree"}},
      {"POST", "/api/tree", folder, 200, "{}", {}},
      {"GET", "/api/tree", folder, 404, "", {Kind::remove, "/api/tree?folder=fld_1"}},
      {"DELETE", "/api/trash", none, 410, "", {Kind::remove, "/api/trash"}},
      {"GET", "/api/tree", folder, 403, "", {Kind::remove, "/api/tree?folder=fld_1"}},
      {"GET", "/api/tree", folder, 500, "", {}},
      {"GET", "/api/trees", none, 200, "{}", {}},
  };
  for (const auto& c : cases) {
    const ApiReplyEvent event{c.method, c.path, c.query, c.status, c.body};
    EXPECT_EQ(local_data_action(event), c.want) << c.method << " " << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace orvanta
