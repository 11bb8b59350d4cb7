// Encrypted uploads as the service offers them: POST /api/upload-plans issues one plan per file
// (a fresh file id, 32-byte keys, presigned PUT URLs per fragment, aad 0 or 1), renew issues
// fresh URLs, abandon is recorded, and POST /api/finalize-plans and /api/files/{id}/versions
// decrypt every stored fragment with its key, the nonce the client sent and the associated data,
// and check the nonce count and the SHA-256 before they make the node, so only bytes that are
// really right become a file, with the content type of its plan and its fragment count.
// Finalising is idempotent per file id; a plan is only the finalising of the account that asked
// for it (another's session gets "unknown upload plan"), and a version only of a file the
// session's account can reach. A finalised file can then be downloaded through the
// download routes and previewed (GET /api/preview/{id}). A version whose base_sha256 is not the
// file's current digest is stored as a copy beside it (saved "copy", with the new node). POST
// /api/files/{id}/edit renews the check-out lock and DELETE …/edit?session= releases it; both
// are recorded. All routes need a session.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/api_service.h"

namespace orvanta::testing {

class FakeDownloads;
class FakeViewer;

inline constexpr std::string_view kUploadBucket = "orvanta-uploads";

struct FakeUploadOptions {
  std::size_t fragment_size = 1 << 20;
  std::uint32_t aad_version = 1;
  std::optional<std::uint64_t> max_size;  // larger files are refused one by one with 413
  bool reversed = false;                  // fragments listed last to first
  bool renew_duplicate = false;           // renewals list sequence 0 twice
  bool renew_short = false;               // renewals leave the last fragment out
};

// What the fake knows of one plan.
struct FakeUploadPlan {
  std::string file_id;
  std::string owner;  // the account that asked for it: only its sessions may finalise it
  std::uint64_t size = 0;
  std::string content_type;  // as the plan request gave it
  std::uint32_t aad_version = 1;
  std::vector<std::string> keys;  // raw
  std::vector<std::uint64_t> lengths;
  std::optional<std::string> node_id;  // once finalised
  std::string sha256;                  // of the verified plaintext
  bool abandoned = false;
};

// One check-out lock as the fake holds it.
struct FakeEditLock {
  std::string user;
  std::string device;
  std::string session;
};

class FakeUploads {
 public:
  // The locks held now, by node id, and the releases received ({node id, session query}).
  std::map<std::string, FakeEditLock> edit_locks() const;
  std::vector<std::pair<std::string, std::string>> releases() const;

  void set_options(FakeUploadOptions options);
  // The storage key of one fragment's object.
  static std::string fragment_key(std::string_view file_id, std::uint32_t sequence);

  std::optional<FakeUploadPlan> plan(std::string_view file_id) const;
  std::vector<std::string> abandoned() const;  // file ids, in arrival order
  // The plaintext that finalising verified, for files the test wants to compare.
  std::optional<std::string> plaintext(std::string_view file_id) const;

  std::vector<ApiRoute> routes();
  // The viewer serves the verified plaintext of each finalised file as its preview.
  void attach(ObjectStore& objects, Presigner& signer, ApiState& state, FakeDownloads& downloads,
              FakeViewer& viewer);

 private:
  FakeReply plans_reply(const FakeUser& user, const FakeRequest& request);
  FakeReply renew_reply(const FakeRequest& request);
  FakeReply abandon_reply(const FakeRequest& request);
  FakeReply finalize_reply(const FakeUser& user, const FakeRequest& request);
  FakeReply version_reply(const FakeUser& user, const FakeRequest& request);
  FakeReply files_reply(const FakeUser& user, const FakeRequest& request);
  FakeReply edit_reply(const FakeUser& user, const std::string& node_id,
                       const FakeRequest& request);
  // The node made from a verified file, or the error result.
  nlohmann::json finalize_one(const FakeUser& user, const nlohmann::json& file,
                              const std::optional<std::string>& existing_node);

  mutable std::mutex mutex_;
  FakeUploadOptions options_;
  std::map<std::string, FakeUploadPlan, std::less<>> plans_;
  std::map<std::string, std::string, std::less<>> plaintexts_;
  std::vector<std::string> abandoned_;
  std::map<std::string, FakeEditLock> locks_;
  std::vector<std::pair<std::string, std::string>> releases_;
  ObjectStore* objects_ = nullptr;
  Presigner* signer_ = nullptr;
  ApiState* state_ = nullptr;
  FakeDownloads* downloads_ = nullptr;
  FakeViewer* viewer_ = nullptr;
};

}  // namespace orvanta::testing
