/*
 * Stores a check-out's metadata record as JSON in its session folder and reads it back strictly.
 * Writing builds the JSON text by hand in a fixed key order. It replaces the record through an
 * fsynced temp file and a rename. Reading caps the file at 1 MiB and parses it with a SAX reader.
 * The reader requires six core keys, rejects repeated keys and wrongly typed known keys, and skips
 * unknown ones. The read is classed usable, unsafe, absent, unusable or malformed_id. The u128
 * helpers carry nanosecond mtimes past 64 bits.
 */
#include "opens/session_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "base/file_names.h"
#include "base/ids.h"
#include "base/unique_fd.h"
#include "crypto/fragment_cipher.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string system_message(int error) {
  return std::generic_category().message(error);
}

// Reads the record's keys at the top level and skips the values of keys it does not know.
class MetaReader final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return other("a null"); }
  bool boolean(bool) override { return other("a boolean"); }
  // Negative numbers arrive here and are refused under known keys.
  bool number_integer(number_integer_t) override { return number_fault(); }
  bool number_unsigned(number_unsigned_t value) override {
    return number(static_cast<u128>(value), true);
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Integers above 64 bits arrive here with their text; anything else is not an integer.
    auto value = parse_u128(text);
    if (!value) return number_fault();
    return number(*value, false);
  }
  // Only depth-1 values are stored. Deeper strings belong to skipped values, and depth 0 means the
  // whole document is a string.
  bool string(string_t& value) override {
    if (depth_ > 1) return true;
    if (depth_ == 0) return error("not an object");
    std::string* field = text_field();
    // A string under a known numeric key such as size is an error; under an unknown key it is
    // skipped.
    if (field == nullptr) return known_ ? error("key '" + key_ + "' is not a text") : true;
    *field = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return other("binary"); }
  bool start_object(std::size_t) override {
    // depth_ counts open containers: 0 before the top object, 1 inside it, more inside a nested
    // value. known_ keeps the verdict on the last depth-1 key, so it describes the value now
    // starting.
    if (depth_ == 1 && known_) return error("key '" + key_ + "' is an object");
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    // seen_ records every top-level key, known or not. A repeat of either is rejected, and
    // result() checks the required ones against it.
    if (!seen_.insert(key).second) return error("key '" + key + "' repeated");
    key_ = key;
    known_ = is_known(key_);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return error("not an object");
    if (depth_ == 1 && known_) return error("key '" + key_ + "' is an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Only the first error is kept; returning false stops the parse.
    if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(at);
    return false;
  }

  Result<Meta> result() const {
    if (!error_.empty()) return fail(error_);
    // server_sha256 and user may be absent; their fields then stay as Meta default-constructs
    // them.
    for (const char* key : {"node_id", "name", "sha256", "size", "opened_at", "mtime_ns"}) {
      if (!seen_.contains(key)) return fail(std::string("key '") + key + "' not found");
    }
    return meta_;
  }

 private:
  static bool is_known(std::string_view key) {
    static constexpr std::array<std::string_view, 8> kKeys = {
        "node_id", "name", "sha256", "size", "opened_at", "mtime_ns", "server_sha256", "user"};
    for (auto k : kKeys) {
      if (k == key) return true;
    }
    return false;
  }
  std::string* text_field() {
    if (key_ == "node_id") return &meta_.node_id;
    if (key_ == "name") return &meta_.name;
    if (key_ == "sha256") return &meta_.sha256;
    if (key_ == "server_sha256") return &meta_.server_sha256;
    if (key_ == "user") return &meta_.user;
    return nullptr;
  }
  bool other(const char* what) {
    if (depth_ == 0) return error("not an object");
    if (depth_ == 1 && known_) return error("key '" + key_ + "' is " + what);
    return true;
  }
  bool number_fault() {
    if (depth_ == 0) return error("not an object");
    if (depth_ > 1 || !known_) return true;
    return error("key '" + key_ + "' is not a plain non-negative integer");
  }
  bool number(u128 value, bool fits_64) {
    if (depth_ == 0) return error("not an object");
    if (depth_ > 1 || !known_) return true;
    // mtime_ns alone accepts the full 128-bit range.
    if (key_ == "mtime_ns") {
      meta_.mtime_ns = value;
      return true;
    }
    // Of the remaining known keys only size and opened_at are numeric; a number under a text key
    // is an error.
    std::uint64_t* field = key_ == "size"        ? &meta_.size
                           : key_ == "opened_at" ? &meta_.opened_at
                                                 : nullptr;
    if (field == nullptr) return error("key '" + key_ + "' is a number");
    // Example: size 18446744073709551616 (2^64) overflows the unsigned parse, comes through
    // number_float with fits_64 false, and is refused here.
    if (!fits_64) return error("key '" + key_ + "' is above 64 bits");
    *field = static_cast<std::uint64_t>(value);
    return true;
  }
  bool error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  std::string key_;
  bool known_ = false;
  std::set<std::string, std::less<>> seen_;
  Meta meta_;
  std::string error_;
};

std::string quoted(const std::string& text) {
  return json(text).dump();  // throws on text that is not UTF-8
}

}  // namespace

std::string u128_text(u128 value) {
  // Digits are produced least significant first and prepended; 305 builds "5", "05", then "305".
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

std::optional<u128> parse_u128(std::string_view text) {
  // The largest u128, 2^128 - 1, has 39 digits, so longer text cannot fit.
  if (text.empty() || text.size() > 39) return std::nullopt;
  const u128 max = ~static_cast<u128>(0);
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10 in integer
    // division, so overflow is caught before it happens.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::string> write_session_meta(const Meta& m) {
  try {
    return "{\"node_id\":" + quoted(m.node_id) + ",\"name\":" + quoted(m.name) +
           ",\"sha256\":" + quoted(m.sha256) + ",\"size\":" + std::to_string(m.size) +
           ",\"opened_at\":" + std::to_string(m.opened_at) +
           ",\"mtime_ns\":" + u128_text(m.mtime_ns) +
           ",\"server_sha256\":" + quoted(m.server_sha256) + ",\"user\":" + quoted(m.user) + "}";
  } catch (const json::exception&) {
    return fail("the record holds text that is not UTF-8");
  }
}

Result<Meta> parse_session_meta(std::string_view text) {
  MetaReader reader;
  try {
    // strict=true makes any text after the top-level value an error.
    json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception&) {
    return fail("invalid JSON");
  }
  return reader.result();
}

RecordRead read_record(const fs::path& root, std::string_view id) {
  RecordRead read;
  if (!is_hex_id(id)) {
    read.state = RecordState::malformed_id;
    return read;
  }
  read.folder = root / std::string(id);
  const fs::path file = read.folder / std::string(kRecordName);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // errno is saved first, as it picks both the state and the message.
    const int error = errno;
    read.state = error == ENOENT ? RecordState::absent : RecordState::unusable;
    read.error = system_message(error);
    return read;
  }
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.state = RecordState::unusable;
      read.error = system_message(errno);
      return read;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The cap is checked after each 4096-byte chunk, so reading stops just past 1 MiB (1,048,576
    // bytes) rather than taking in a huge file.
    if (text.size() > (1u << 20)) {
      read.state = RecordState::unusable;
      read.error = "the record is too large";
      return read;
    }
  }
  auto meta = parse_session_meta(text);
  if (!meta) {
    read.state = RecordState::unusable;
    read.error = meta.error();
    return read;
  }
  read.meta = std::move(*meta);
  // A record whose name changes under safe_file_name still returns its meta, but as unsafe rather
  // than usable.
  read.state =
      safe_file_name(read.meta.name) == read.meta.name ? RecordState::usable : RecordState::unsafe;
  return read;
}

Status write_record_file(const fs::path& folder, const Meta& meta) {
  auto text = write_session_meta(meta);
  if (!text) return fail(text.error());
  const fs::path temp = folder / std::string(kRecordTempName);
  ::unlink(temp.c_str());  // a leftover of a crash; O_EXCL below refuses anything in its place
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(system_message(errno));
  // Each failure after the temp file exists unlinks it, so no partial record is left beside the
  // real one.
  const auto drop = [&temp](int error) {
    ::unlink(temp.c_str());
    return fail(system_message(error));
  };
  const char* p = text->data();
  std::size_t left = text->size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(errno);
    if (n == 0) {
      ::unlink(temp.c_str());
      return fail("failed to write whole buffer");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so after a crash the record name does not point at
  // unwritten contents.
  if (::fsync(fd.get()) != 0) return drop(errno);
  if (::close(fd.release()) != 0) return drop(errno);
  // rename replaces any old record in one step; readers see the old text or the new, never a mix.
  if (::rename(temp.c_str(), (folder / std::string(kRecordName)).c_str()) != 0) return drop(errno);
  return {};
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  // A regular file only, never through a link (O_NONBLOCK: a FIFO fails, it does not hang).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // fstat on the opened descriptor checks the very file that is then read, so a swap between check
  // and read does not matter.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  crypto::Sha256 sha;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto hex = sha.finish_hex();
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

u128 system_time_ns(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  // Times before the epoch clamp to 0; tv_sec 2 with tv_nsec 5 gives 2000000005.
  return static_cast<u128>(time.tv_sec) * 1'000'000'000u + static_cast<u128>(time.tv_nsec);
}

}  // namespace orvanta
