// Downloads as the service offers them: GET /api/download-plan/{node} seals a stored file into
// fragment objects in storage (fresh keys and nonces per file, 16- or 32-byte keys, aad 0 or 1)
// and lists them with presigned URLs; GET /api/download/{node} serves the assembled copy;
// GET /api/download-folder/{node} a real ZIP archive with x-files-included; POST
// /api/client-log takes a report (the request log keeps it). Each switch below makes the
// service misbehave in one way that a client must notice. All routes need a session.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/api_service.h"

namespace orvanta::testing {

inline constexpr std::string_view kDownloadBucket = "orvanta-downloads";

enum class FakeDigest { right, upper_case, wrong, empty };

struct FakePlanOptions {
  std::size_t fragment_size = 256 * 1024;
  std::size_t key_bytes = 32;  // 16: AES-128-GCM
  std::uint32_t aad_version = 1;
  FakeDigest sha256 = FakeDigest::right;
  bool missing_sequence = false;              // the fragment of sequence 1 left out of the list
  bool duplicate_sequence = false;            // sequence 0 listed in place of sequence 1
  int count_offset = 0;                       // fragment_count off by this much
  bool reversed = false;                      // fragments listed last to first
  std::optional<std::uint32_t> tampered_tag;  // this fragment's stored tag has a flipped bit
  bool foreign_url = false;                   // the last fragment's URL is not a storage URL
  bool expired_links = false;                 // the links have expired by the time they are used
};

struct FakeCopyOptions {
  FakeDigest digest = FakeDigest::right;  // FakeDigest::empty: no x-content-sha256
  Framing framing = Framing::length;
  std::optional<std::size_t> truncate_to;  // only this many bytes are sent (then the body ends)
};

class FakeDownloads {
 public:
  // A file the plan and the assembled copy serve. Its fragments are sealed at once.
  void add_file(std::string node_id, std::string bytes, FakePlanOptions plan = {},
                FakeCopyOptions copy = {});
  // A folder served as a ZIP archive of these (name, bytes) files.
  void add_folder(std::string node_id, std::vector<std::pair<std::string, std::string>> files);
  // The storage key of one fragment's object.
  static std::string fragment_key(std::string_view node_id, std::uint32_t sequence);

  // The routes, bound to this store and to the fake's storage.
  std::vector<ApiRoute> routes();
  void attach(ObjectStore& objects, Presigner& signer);

 private:
  struct Sealed {
    std::string key;    // raw
    std::string nonce;  // raw
  };
  struct File {
    std::string bytes;
    std::string sha256;
    FakePlanOptions plan;
    FakeCopyOptions copy;
    std::vector<Sealed> fragments;
  };
  FakeReply plan_reply(const std::string& node_id);
  FakeReply copy_reply(const std::string& node_id);
  FakeReply folder_reply(const std::string& node_id);

  std::mutex mutex_;
  std::map<std::string, File, std::less<>> files_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> folders_;
  ObjectStore* objects_ = nullptr;
  Presigner* signer_ = nullptr;
};

// A stored (uncompressed) ZIP archive of the files, as any unzip tool reads it.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace orvanta::testing
