// The secure file service and its object storage, stood in for tests: real TLS on 127.0.0.1
// under a test CA made at start, a service API on one port and storage on another. Tests use
// it in-process; the orvanta-fake-service program serves the same for other processes.
//
// Clients keep the real names: the API at https://files.orvanta.test:PORT and storage at the
// presigned https://orvanta-....s3.us-east-1.amazonaws.com/ URLs on port 443, mapped to the
// listening ports with curl connect-to entries (connect_to()). Every member is thread-safe;
// requests are served on the fake's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/api_device.h"
#include "fake_service/latch.h"
#include "fake_service/api_state.h"
#include "fake_service/http_message.h"
#include "fake_service/object_store.h"
#include "fake_service/presigner.h"
#include "fake_service/request_log.h"

namespace orvanta::testing {

class FakeDownloads;
class FakeUploads;
class FakeShares;
class FakeViewer;

inline constexpr std::string_view kServiceHost = "files.orvanta.test";

struct FakeServiceOptions {
  std::uint16_t port = 0;           // 0 picks a free port
  std::uint16_t storage_port = 0;   // 0 picks a free port
  std::filesystem::path state_dir;  // receives ca.pem; created when missing
  // When set, objects the fake storage doesn't hold are read from this folder (root/KEY), the
  // root of a real storage server that the clients upload to instead.
  std::filesystem::path storage_root;
  // The storage credentials links are signed with; made up when empty.
  std::string storage_access_key;
  std::string storage_secret_key;
  // How long a storage PUT body may go without a byte before it answers 400 RequestTimeout.
  std::chrono::milliseconds storage_idle_limit{20'000};
};

class FakeService {
 public:
  // Signs in with these until a test adds accounts of its own.
  static constexpr std::string_view kDefaultEmail = "robin@orvanta.test";
  static constexpr std::string_view kDefaultPassword = "correct-horse-battery-staple";
  // A second account, seeded too, for a person who signs in after the first on one computer.
  static constexpr std::string_view kSecondEmail = "quinn@orvanta.test";
  static constexpr std::string_view kSecondPassword = "second-horse-battery-staple";

  // Makes the CA, writes ca.pem, binds both ports and starts serving. Throws
  // std::runtime_error when any of that fails.
  explicit FakeService(FakeServiceOptions options);
  ~FakeService();  // stops serving and joins its threads
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string host() const;  // "files.orvanta.test"
  std::uint16_t port() const;
  std::uint16_t storage_port() const;
  std::string base_url() const;           // "https://files.orvanta.test:PORT"
  std::filesystem::path ca_file() const;  // state_dir/ca.pem
  // "files.orvanta.test:PORT:127.0.0.1:PORT" and ":443:127.0.0.1:STORAGE_PORT"
  std::vector<std::string> connect_to() const;

  // Accounts and sessions.
  FakeUser default_user() const;
  FakeUser second_user() const;
  FakeUser add_user(FakeUser user);  // an empty id gets a fresh one
  // Opens a session for the user as a sign-in would; returns the cookie pair "name=value".
  std::string issue_session(std::string_view user_id);
  static std::string_view session_cookie_name();
  // The unused reset tokens mailed to the address (none when it has no account).
  std::vector<std::string> mailbox(std::string_view email) const;
  // An invitation link's token for /api/invite/preview and /api/signup.
  void add_invite(FakeInvite invite);

  // The file tree (owner defaults to the default user; parent "" is the top).
  std::string add_folder(std::string_view parent, std::string_view name,
                         std::string_view owner = {});
  std::string add_file(std::string_view parent, std::string_view name, std::uint64_t size,
                       std::string_view content_type = "application/octet-stream",
                       std::string_view owner = {});
  std::optional<FakeNode> node(std::string_view id) const;
  // The accounts, sessions and nodes themselves (sharing, Trash, bulk seeding).
  ApiState& api_state();

  // Enrolled devices, challenges and the device switches.
  DeviceRegistry& devices();

  // Files and folders to download: plans, fragments, assembled copies and archives.
  FakeDownloads& downloads();

  // Encrypted uploads: plans, renewals, abandons, and finalising that decrypts what was stored.
  FakeUploads& uploads();

  // Sharing and search: the grants as recorded, and the failures a test scripts.
  FakeShares& shares();
  FakeViewer& viewer();

  // A fixed reply for method ("*" for any) and exact path, served before the built-in routes.
  void set_reply(std::string method, std::string path, FakeReply reply);
  void clear_reply(std::string_view method, std::string_view path);

  // Scripted faults: by API path, or by storage object key; method "*" matches any.
  void fault_api(std::string path, Fault fault, std::string method = "*");
  void fault_storage(std::string key, Fault fault, std::string method = "*");
  // Opens every latch too, so nothing stays held past a test.
  void clear_faults();
  // The latches that faults hold replies at (see fake_service/latch.h).
  LatchTable& latches();

  // Every request read so far, in arrival order.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(Endpoint endpoint, std::string_view path = {}) const;
  void clear_requests();
  // Blocks until count requests of endpoint (and path, when not empty) have been read, or
  // timeout passes (a guard against a hung test, not a clock); true when they have.
  bool wait_for_requests(Endpoint endpoint, std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Storage.
  std::string presign(std::string_view method, std::string_view bucket, std::string_view key,
                      UrlStyle style = UrlStyle::virtual_host) const;
  std::string presign(std::string_view method, std::string_view bucket, std::string_view key,
                      const PresignOptions& options) const;
  // Every URL signed so far now answers 403 "Request has expired" (the storage clock moves on).
  void expire_presigned_urls();
  // The access key links are signed under.
  std::string storage_access_key() const;
  void set_storage_idle_limit(std::chrono::milliseconds limit);
  // Off: storage PUT bodies are only counted and hashed as they arrive, and objects keep their
  // size, SHA-256 and ETag without their bytes (for uploads too large to hold). On at start.
  void keep_storage_bodies(bool keep);
  void put_object(std::string_view bucket, std::string_view key, std::string bytes,
                  std::string content_type = {});
  std::optional<StoredObject> object(std::string_view bucket, std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> object_keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
