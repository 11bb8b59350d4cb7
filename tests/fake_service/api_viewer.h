// The viewer's calls as the service answers them: GET /api/preview/{id} (the file's seeded
// bytes or else an upload's verified plaintext, reassembled for the person, with the node's
// type and length; a per-node refusal and
// delay), GET /api/limits, the version history GET /api/files/{id}/versions with
// POST /api/files/{id}/versions/{n}/restore, and GET /api/file-regions/{id}. Tests seed a node
// through the control channel (POST /viewer). Every route needs a session and access to the node.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/api_service.h"

namespace orvanta::testing {

struct FakeVersion {
  int version = 1;
  std::string by;
  std::int64_t at = 0;
  int restored_from = 0;  // 0: not a restore
};

// What a test seeds for one node.
struct FakeViewed {
  std::optional<std::string> bytes;   // the reassembled file; none: 404
  std::string refusal;                // not empty: the preview answers 403 with this detail
  std::vector<FakeVersion> versions;  // oldest first; the last is current
  bool can_restore = false;
  nlohmann::json editing;     // sent as `editing` when not null
  std::string restore_error;  // not empty: a restore answers 409 with this detail
  std::vector<std::string> regions;
};

class FakeViewer {
 public:
  // Applies one control request: {node, bytes (Base64), refusal, versions: [{version,
  // by, at, restored_from}], can_restore, editing, restore_error, regions, limit}. Members left
  // out keep their value; `limit` (bytes, 0 for none) is the service's, not the node's.
  // Returns an error text for a malformed request.
  std::optional<std::string> seed(const nlohmann::json& body);
  // The verified plaintext of a finalised upload, which its preview serves unless a test
  // seeded other bytes.
  void keep_uploaded(const std::string& node_id, std::string bytes);

  std::vector<ApiRoute> routes();

 private:
  FakeReply preview(ApiContext& ctx, const FakeUser& user, const FakeRequest& r);
  FakeReply versions(ApiContext& ctx, const FakeUser& user, const FakeRequest& r);
  FakeReply restore(ApiContext& ctx, const FakeUser& user, const FakeRequest& r);
  FakeReply regions(ApiContext& ctx, const FakeUser& user, const FakeRequest& r);
  FakeReply limits() const;

  mutable std::mutex mutex_;
  std::map<std::string, FakeViewed, std::less<>> nodes_;
  std::map<std::string, std::string, std::less<>> uploaded_;
  std::uint64_t limit_ = 0;
};

}  // namespace orvanta::testing
