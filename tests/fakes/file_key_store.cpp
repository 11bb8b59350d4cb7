/*
 * Keeps each keychain item in its own file. FileKeyStores creates an owner-only folder and opens a
 * FileKeyStore for each item, at a path named by the item's hex-encoded service and account. A
 * store loads the whole file, and a missing or non-UTF-8 file counts as nothing stored. It saves
 * through a temporary file that is then renamed over the real one.
 */
#include "fakes/file_key_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/text.h"

namespace orvanta::testing {
namespace {

// service and account, hex-encoded, so every item has a plain file name of its own.
std::string file_name(const KeychainItem& item) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two hex digits, high half first, so 'a' (0x61) gives "61". The newline
  // separates the service from the account in the name.
  for (unsigned char c : item.service + "\n" + item.account) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<WipedString> load() override {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    WipedString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!is_valid_utf8(bytes.view())) return std::nullopt;
    return bytes;
  }
  Status save(std::string_view bytes) override {
    const std::string tmp = file_.string() + ".tmp";
    // Mode 0600 is set only when the temporary file is created. O_TRUNC empties a temporary file
    // left behind by an earlier failed save.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return fail("couldn't write " + tmp);
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    // The rename puts the whole new file in place in one step. After a short write, the old file
    // stays exactly as it was.
    if (!written || std::rename(tmp.c_str(), file_.c_str()) != 0)
      return fail("couldn't write " + tmp);
    return {};
  }
  void remove() override {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  bool enabled() const override { return true; }

 private:
  std::filesystem::path file_;
};

}  // namespace

FileKeyStores::FileKeyStores(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
}

std::unique_ptr<KeyStore> FileKeyStores::open(KeychainItem item) {
  return std::make_unique<FileKeyStore>(folder_ / file_name(item));
}

}  // namespace orvanta::testing
