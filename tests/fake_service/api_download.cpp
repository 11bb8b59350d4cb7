/*
 * Builds the replies of the fake's download routes from files and folders that tests register.
 * add_file seals each file at once into AES-GCM fragments, puts them in the attached object store
 * and keeps their raw keys and nonces. plan_reply later lists those fragments with presigned URLs
 * and applies the file's plan switches. copy_reply serves the plain bytes, and folder_reply zips a
 * folder's files on each request. attach must run before add_file and before any plan request,
 * since both use the store and presigner pointers it sets.
 */
#include "fake_service/api_download.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "fake_service/codec.h"
#include "fake_service/object_store.h"
#include "fake_service/storage_service.h"

namespace orvanta::testing {
namespace {

// Returns the ciphertext followed by the 16-byte GCM tag, so the result is always 16 bytes longer
// than plain. A 16-byte key picks AES-128-GCM and any other size AES-256-GCM. The nonce is used at
// GCM's default 12-byte IV length. Throws on any failed step, after freeing the context.
std::string seal(std::string_view key, std::string_view nonce, std::string_view aad,
                 std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  // The AAD goes in with no output buffer before any plaintext, as GCM requires. An empty AAD or
  // an empty plaintext skips its update call.
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
  }
  // GCM writes nothing on finish, so both the final call and the tag land at o + plain.size(),
  // right after the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx, o + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("sealing failed");
  return out;
}

// The digest text a reply carries for the chosen switch. right gives the stored digest, upper_case
// its letters in upper case, wrong the digest of other bytes, and empty an empty text that callers
// treat as no digest.
std::string digest_text(FakeDigest kind, const std::string& right) {
  switch (kind) {
    case FakeDigest::right:
      return right;
    case FakeDigest::upper_case: {
      std::string up = right;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return up;
    }
    case FakeDigest::wrong:
      return sha256_of("not the file");
    case FakeDigest::empty:
      return {};
  }
  return right;
}

// Table-driven CRC-32 for the ZIP headers. The static initialiser builds the 256-entry table once,
// on the first call.
std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Appends the low `bytes` bytes of v, least significant first, and drops higher bits: le(out,
// 0x1234, 2) appends 0x34 then 0x12.
void le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string node_of(const FakeRequest& request, std::string_view prefix) {
  return request.path.substr(prefix.size());
}

constexpr std::string_view kPlanPath = "/api/download-plan/";
constexpr std::string_view kCopyPath = "/api/download/";
constexpr std::string_view kFolderPath = "/api/download-folder/";

}  // namespace

// Writes a local header plus data for each file, then the central directory, then the end record.
// For one file named a with 3 bytes, the local part is 30 + 1 + 3 bytes, so the directory starts
// at 34. Its entry is 46 + 1 bytes, and the 22-byte end record brings the archive to 103 bytes.
// Both size fields are equal because entries are stored.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, central;
  for (const auto& [name, bytes] : files) {
    const std::uint64_t offset = out.size();
    const std::uint32_t crc = crc32(bytes);
    std::string common;  // version needed .. name length, shared by both headers
    le(common, 20, 2);
    le(common, 0, 2);     // flags
    le(common, 0, 2);     // stored
    le(common, 0, 2);     // time
    le(common, 0x21, 2);  // date: 1980-01-01
    le(common, crc, 4);
    le(common, bytes.size(), 4);
    le(common, bytes.size(), 4);
    le(common, name.size(), 2);
    le(common, 0, 2);  // extra
    out += "PK\x03\x04" + common + name + bytes;
    central += "PK\x01\x02";
    le(central, 20, 2);  // made by
    central += common;
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, offset, 4);
    central += name;
  }
  const std::uint64_t central_offset = out.size();
  out += central;
  // End record: disk numbers 0, the entry count for this disk and in total, the directory's size
  // and offset, and no comment.
  out += "PK\x05\x06";
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, files.size(), 2);
  le(out, files.size(), 2);
  le(out, central.size(), 4);
  le(out, central_offset, 4);
  le(out, 0, 2);
  return out;
}

std::string FakeDownloads::fragment_key(std::string_view node_id, std::uint32_t sequence) {
  return "fragments/" + std::string(node_id) + "/" + std::to_string(sequence);
}

void FakeDownloads::attach(ObjectStore& objects, Presigner& signer) {
  objects_ = &objects;
  signer_ = &signer;
}

void FakeDownloads::add_file(std::string node_id, std::string bytes, FakePlanOptions plan,
                             FakeCopyOptions copy) {
  File file;
  file.sha256 = sha256_of(bytes);
  // A fragment_size of 0 counts as 1. With the default 256 KiB step, a 614400-byte file gives
  // (614400 + 262143) / 262144 = 3 fragments of 262144, 262144 and 90112 bytes. An empty file
  // gives none.
  const std::size_t step = std::max<std::size_t>(1, plan.fragment_size);
  const std::size_t count = (bytes.size() + step - 1) / step;
  for (std::size_t i = 0; i < count; ++i) {
    // Each fragment gets its own random key of key_bytes and its own 12-byte nonce, kept raw so
    // the plan can hand them out in Base64.
    Sealed s{random_bytes(plan.key_bytes), random_bytes(12)};
    const std::string aad = aad_for(plan.aad_version, node_id, static_cast<std::uint32_t>(i),
                                    static_cast<std::uint32_t>(count));
    std::string sealed = seal(s.key, s.nonce, aad, std::string_view(bytes).substr(i * step, step));
    // Flips a bit in the last byte, which belongs to the tag, so that fragment fails
    // authentication. An index past the last fragment changes nothing.
    if (plan.tampered_tag && *plan.tampered_tag == i) sealed.back() ^= 0x01;
    // Sealing and storing run outside the lock, which guards only the maps.
    objects_->put(kDownloadBucket, fragment_key(node_id, static_cast<std::uint32_t>(i)),
                  std::move(sealed), "binary/octet-stream");
    file.fragments.push_back(std::move(s));
  }
  file.bytes = std::move(bytes);
  file.plan = plan;
  file.copy = copy;
  std::lock_guard lock(mutex_);
  files_[std::move(node_id)] = std::move(file);
}

void FakeDownloads::add_folder(std::string node_id,
                               std::vector<std::pair<std::string, std::string>> files) {
  std::lock_guard lock(mutex_);
  folders_[std::move(node_id)] = std::move(files);
}

FakeReply FakeDownloads::plan_reply(const std::string& node_id) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(node_id);
  if (it == files_.end()) return json_error(404, "That file doesn't exist or was deleted.");
  const File& file = it->second;
  const FakePlanOptions& o = file.plan;
  const std::size_t n = file.fragments.size();

  nlohmann::json fragments = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t source = i;
    // missing_sequence is checked first, so with both switches on, entry 1 is left out. With one
    // fragment, neither switch has any effect.
    if (o.missing_sequence && i == 1) continue;
    // The duplicate repeats fragment 0 in full: its sequence, URL, key and nonce.
    if (o.duplicate_sequence && i == 1) source = 0;
    std::string url = signer_->presign("GET", kDownloadBucket,
                                       fragment_key(node_id, static_cast<std::uint32_t>(source)));
    if (o.foreign_url && i + 1 == n)
      url = "https://files.example.test/fragment/" + std::to_string(i);
    nlohmann::json entry = {{"sequence", source},
                            {"url", url},
                            {"key", to_base64(file.fragments[source].key)},
                            {"nonce", to_base64(file.fragments[source].nonce)}};
    if (o.aad_version != 0) entry["aad_version"] = o.aad_version;
    fragments.push_back(std::move(entry));
  }
  if (o.reversed) std::reverse(fragments.begin(), fragments.end());
  // Runs after every link of this plan is presigned, so all of them are already expired when the
  // client uses them.
  if (o.expired_links) signer_->expire_all();
  const nlohmann::json plan = {
      {"file_id", node_id},
      {"size", file.bytes.size()},
      {"sha256", digest_text(o.sha256, file.sha256)},
      {"fragment_count", static_cast<std::int64_t>(n) + o.count_offset},
      {"fragments", std::move(fragments)},
  };
  return json_reply(200, plan);
}

FakeReply FakeDownloads::copy_reply(const std::string& node_id) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(node_id);
  if (it == files_.end()) return json_error(404, "That file doesn't exist or was deleted.");
  const File& file = it->second;
  FakeReply reply{
      200, {{"content-type", "application/octet-stream"}}, file.bytes, file.copy.framing};
  // Cuts the body short while the digest header below still describes the whole file.
  if (file.copy.truncate_to) reply.body.resize(std::min(reply.body.size(), *file.copy.truncate_to));
  if (const std::string digest = digest_text(file.copy.digest, file.sha256); !digest.empty()) {
    reply.headers.emplace_back("x-content-sha256", digest);
  }
  return reply;
}

FakeReply FakeDownloads::folder_reply(const std::string& node_id) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(node_id);
  if (it == folders_.end()) return json_error(404, "That folder doesn't exist or was deleted.");
  // Rebuilt on every request from the stored pairs; x-files-included is the pair count.
  std::string zip = zip_archive(it->second);
  const std::string digest = sha256_of(zip);
  return FakeReply{200,
                   {{"content-type", "application/zip"},
                    {"x-content-sha256", digest},
                    {"x-files-included", std::to_string(it->second.size())}},
                   std::move(zip)};
}

// Each handler captures this, so the FakeDownloads must outlive the returned routes. Every handler
// checks the session itself and answers 401 before it touches the store.
std::vector<ApiRoute> FakeDownloads::routes() {
  auto signed_in = [](ApiContext& ctx, const FakeRequest& r) {
    return signed_in_user(ctx, r).has_value();
  };
  return {
      {"GET", std::string(kPlanPath), true,
       [this, signed_in](ApiContext& ctx, const FakeRequest& r) {
         if (!signed_in(ctx, r)) return json_error(401, "not signed in");
         return plan_reply(node_of(r, kPlanPath));
       }},
      {"GET", std::string(kCopyPath), true,
       [this, signed_in](ApiContext& ctx, const FakeRequest& r) {
         if (!signed_in(ctx, r)) return json_error(401, "not signed in");
         return copy_reply(node_of(r, kCopyPath));
       }},
      {"GET", std::string(kFolderPath), true,
       [this, signed_in](ApiContext& ctx, const FakeRequest& r) {
         if (!signed_in(ctx, r)) return json_error(401, "not signed in");
         return folder_reply(node_of(r, kFolderPath));
       }},
      {"POST", "/api/client-log", false,
       [signed_in](ApiContext& ctx, const FakeRequest& r) {
         if (!signed_in(ctx, r)) return json_error(401, "not signed in");
         // The report body is not read here; a signed-in caller gets 204 with an empty body.
         return FakeReply{204, {}, {}};
       }},
  };
}

}  // namespace orvanta::testing
