// Sharing and search as the service offers them: POST /api/share grants a level with an
// optional window to accounts and invites e-mail addresses, in one transaction per request;
// POST /api/unshare revokes one person, everyone with a direct share ("*"), or withdraws one
// invitation; GET /api/users/search finds other accounts; GET /api/search matches names over
// every node the person can see. A test scripts failures per user id or address and reads the
// grants back as recorded. All routes need a session.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "fake_service/api_service.h"

namespace orvanta::testing {

// One grant or invitation as /api/share recorded it.
struct FakeShareRecord {
  std::string tx;  // the request's transaction id, shared by all its grants
  std::string node_id;
  std::string kind;            // "user" or "email"
  std::string grantee;         // a user id, or the address as sent
  std::string level;           // "view", "download" or "co-owner"
  std::int64_t starts_at = 0;  // Unix seconds; 0: none sent
  std::int64_t expires_at = 0;
  bool serve_unmarked = false;
};

// Failures a test scripts, by user id or address (all lower-case).
struct FakeShareScript {
  std::vector<std::string> grant_failed;     // grants that fail: counted in `failed`
  std::vector<std::string> invite_failed;    // addresses whose invitation fails
  std::vector<std::string> email_failed;     // invited, but the e-mail could not be sent
  std::vector<std::string> revoke_failed;    // user ids whose revocation fails: `people_failed`
  std::vector<std::string> withdraw_failed;  // invitations that cannot be withdrawn (500)
  bool search_ignores_folder = false;        // /api/search answers unscoped, folder null
};

class FakeShares {
 public:
  void set_script(FakeShareScript script);
  std::vector<FakeShareRecord> records() const;
  nlohmann::json records_json() const;
  static FakeShareScript script_of(const nlohmann::json& j);

  std::vector<ApiRoute> routes();

 private:
  FakeReply share(ApiContext& context, const FakeRequest& request);
  FakeReply unshare(ApiContext& context, const FakeRequest& request);
  FakeReply search(ApiContext& context, const FakeRequest& request);
  FakeShareScript script() const;

  mutable std::mutex mutex_;
  FakeShareScript script_;
  std::vector<FakeShareRecord> records_;
};

}  // namespace orvanta::testing
