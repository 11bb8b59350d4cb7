/*
 * Runs a fake service inside the test process: an HTTPS API listener and an HTTPS storage listener
 * that share one io_context, served by a small pool of worker threads, with certificates from a
 * test CA whose root is written to the state folder. The constructor works in a fixed order: TLS
 * identity, the two seeded users, the storage root, the feature route sets added to the API
 * service, then the two listeners, and the threads last. Almost every public member forwards to
 * one piece of Impl: ApiState for users, sessions, invitations and nodes, the fault tables and
 * latches, the request log, the presigner or the object store. API and storage faults live in
 * separate tables, and clear_faults empties both and opens every latch.
 */
#include "fake_service/fake_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "fake_service/api_download.h"
#include "fake_service/api_share.h"
#include "fake_service/api_service.h"
#include "fake_service/api_transfers.h"
#include "fake_service/api_upload.h"
#include "fake_service/api_viewer.h"
#include "fake_service/fault_table.h"
#include "fake_service/storage_service.h"
#include "fake_service/test_ca.h"
#include "fake_service/tls_server.h"

namespace orvanta::testing {

namespace {
// Worker threads that run the shared io_context; handlers from both listeners can run on any of
// them at once.
constexpr int kThreads = 4;

// Unwraps a Result or throws runtime_error prefixed with what, e.g. "TLS: <error>", so a failure
// in the constructor names its step.
template <class T>
T value_or_throw(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
  return std::move(*result);
}
}  // namespace

// Declaration order matters: api and storage are built from references to members declared above
// them.
struct FakeService::Impl {
  explicit Impl(const FakeServiceOptions& options)
      : signer(options.storage_access_key, options.storage_secret_key) {}

  // Members are destroyed in reverse: the threads are joined (in ~FakeService) before the
  // listeners close, and the io_context goes last.
  boost::asio::io_context io;
  std::filesystem::path ca_file;
  std::unique_ptr<boost::asio::ssl::context> tls;
  ApiState state;
  DeviceRegistry devices;
  ObjectStore objects;
  Presigner signer;
  FaultTable api_faults;
  FaultTable storage_faults;
  LatchTable latches;
  RequestLog log;
  // Gets references to state, objects, signer, devices and api_faults, so those must be built
  // before it.
  ApiService api{ApiContext{state, objects, signer, devices}, api_faults};
  StorageService storage{objects, signer, storage_faults};
  FakeDownloads downloads;
  FakeUploads uploads;
  FakeShares shares;
  FakeViewer viewer;
  std::unique_ptr<TlsServer> api_server;
  std::unique_ptr<TlsServer> storage_server;
  // Copies of the two seeded accounts, taken when the constructor adds them.
  FakeUser default_user;
  FakeUser second_user;
  std::vector<std::thread> threads;
};

// The state folder check runs after Impl is built; throwing here only destroys impl_, because no
// thread has started yet.
FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>(options)) {
  if (options.state_dir.empty()) throw std::runtime_error("the fake service needs a state folder");
  // The certificate covers the service host, the storage region host both bare and as a wildcard,
  // and the IP 127.0.0.1.
  ServerIdentity identity{{std::string(kServiceHost), "*." + std::string(kStorageRegionHost),
                           std::string(kStorageRegionHost)},
                          {"127.0.0.1"}};
  TestCa ca = value_or_throw(make_test_ca(identity), "test CA");
  // The CA goes to a file in the state folder so that ca_file() can give clients a path to trust.
  impl_->ca_file = options.state_dir / "ca.pem";
  if (auto written = write_text_file(impl_->ca_file, ca.ca_pem); !written)
    throw std::runtime_error(written.error());
  impl_->tls = value_or_throw(make_server_tls(ca.server_cert_pem, ca.server_key_pem), "TLS");

  // The first field is left empty for add_user to fill, and the returned copy, with that value, is
  // kept.
  impl_->default_user = impl_->state.add_user(
      {{}, std::string(kDefaultEmail), std::string(kDefaultPassword), "Robin Tester"});
  impl_->second_user = impl_->state.add_user(
      {{}, std::string(kSecondEmail), std::string(kSecondPassword), "Quinn Second"});

  // An empty storage_root leaves the object store as it was built.
  if (!options.storage_root.empty()) impl_->objects.set_disk_root(options.storage_root);
  impl_->storage.set_body_idle_limit(options.storage_idle_limit);
  impl_->downloads.attach(impl_->objects, impl_->signer);
  impl_->api.add_routes(impl_->downloads.routes());
  impl_->uploads.attach(impl_->objects, impl_->signer, impl_->state, impl_->downloads,
                        impl_->viewer);
  impl_->api.add_routes(transfer_routes(impl_->downloads));
  // Before the uploads: their /api/files/ routes would answer a restore with 404.
  impl_->api.add_routes(impl_->viewer.routes());
  impl_->api.add_routes(impl_->uploads.routes());
  impl_->api.add_routes(impl_->shares.routes());
  // Both listeners share one TLS context and one request log, so requests() holds API and storage
  // traffic together, told apart by Endpoint.
  impl_->api_server = value_or_throw(
      TlsServer::start(impl_->io, *impl_->tls, options.port, Endpoint::api, impl_->api, impl_->log),
      "service API");
  impl_->storage_server =
      value_or_throw(TlsServer::start(impl_->io, *impl_->tls, options.storage_port,
                                      Endpoint::storage, impl_->storage, impl_->log),
                     "storage");
  // Threads start last, once every route and listener exists; capturing this is sound only because
  // the destructor joins them before impl_ goes.
  for (int i = 0; i < kThreads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Stopping the io_context makes run() return on every thread; joining before impl_'s members are
// destroyed keeps handlers off freed state.
FakeService::~FakeService() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string FakeService::host() const {
  return std::string(kServiceHost);
}
std::uint16_t FakeService::port() const {
  return impl_->api_server->port();
}
std::uint16_t FakeService::storage_port() const {
  return impl_->storage_server->port();
}

std::string FakeService::base_url() const {
  return "https://" + host() + ":" + std::to_string(port());
}

std::filesystem::path FakeService::ca_file() const {
  return impl_->ca_file;
}

std::vector<std::string> FakeService::connect_to() const {
  const std::string p = std::to_string(port());
  return {host() + ":" + p + ":127.0.0.1:" + p, ":443:127.0.0.1:" + std::to_string(storage_port())};
}

FakeUser FakeService::default_user() const {
  return impl_->default_user;
}
FakeUser FakeService::second_user() const {
  return impl_->second_user;
}
FakeUser FakeService::add_user(FakeUser user) {
  return impl_->state.add_user(std::move(user));
}

// Returns a name=value pair ready to send as a cookie header.
std::string FakeService::issue_session(std::string_view user_id) {
  return std::string(kSessionCookie) + "=" + impl_->state.open_session(user_id);
}

// An unknown email gives an empty list rather than an error.
std::vector<std::string> FakeService::mailbox(std::string_view email) const {
  auto user = impl_->state.user_by_email(email);
  return user ? user->mailbox : std::vector<std::string>{};
}

std::string_view FakeService::session_cookie_name() {
  return kSessionCookie;
}

void FakeService::add_invite(FakeInvite invite) {
  impl_->state.add_invite(std::move(invite));
}

// An empty owner falls back to the default user, and created_at is the current time in seconds.
std::string FakeService::add_folder(std::string_view parent, std::string_view name,
                                    std::string_view owner) {
  FakeNode node;
  node.type = "folder";
  node.name = name;
  node.parent = parent;
  node.owner = owner.empty() ? impl_->default_user.id : std::string(owner);
  node.created_at = static_cast<std::int64_t>(std::time(nullptr));
  return impl_->state.add_node(std::move(node));
}

// The same rules as add_folder, with a size and content type added.
std::string FakeService::add_file(std::string_view parent, std::string_view name,
                                  std::uint64_t size, std::string_view content_type,
                                  std::string_view owner) {
  FakeNode node;
  node.type = "file";
  node.name = name;
  node.parent = parent;
  node.owner = owner.empty() ? impl_->default_user.id : std::string(owner);
  node.size = size;
  node.content_type = content_type;
  node.created_at = static_cast<std::int64_t>(std::time(nullptr));
  return impl_->state.add_node(std::move(node));
}

ApiState& FakeService::api_state() {
  return impl_->state;
}

std::optional<FakeNode> FakeService::node(std::string_view id) const {
  return impl_->state.node(id);
}

DeviceRegistry& FakeService::devices() {
  return impl_->devices;
}

FakeDownloads& FakeService::downloads() {
  return impl_->downloads;
}

FakeShares& FakeService::shares() {
  return impl_->shares;
}
FakeViewer& FakeService::viewer() {
  return impl_->viewer;
}

FakeUploads& FakeService::uploads() {
  return impl_->uploads;
}

void FakeService::set_reply(std::string method, std::string path, FakeReply reply) {
  impl_->api.set_reply(std::move(method), std::move(path), std::move(reply));
}

void FakeService::clear_reply(std::string_view method, std::string_view path) {
  impl_->api.clear_reply(method, path);
}

void FakeService::fault_api(std::string path, Fault fault, std::string method) {
  impl_->api_faults.add(std::move(path), std::move(method), fault);
}

void FakeService::fault_storage(std::string key, Fault fault, std::string method) {
  impl_->storage_faults.add(std::move(key), std::move(method), fault);
}

// Held replies go on because every latch is opened, not only the ones named by faults.
void FakeService::clear_faults() {
  impl_->api_faults.clear();
  impl_->storage_faults.clear();
  impl_->latches.open_all();
}

LatchTable& FakeService::latches() {
  return impl_->latches;
}

std::vector<LoggedRequest> FakeService::requests() const {
  return impl_->log.all();
}

std::vector<LoggedRequest> FakeService::requests(Endpoint endpoint, std::string_view path) const {
  return impl_->log.of(endpoint, path);
}

void FakeService::clear_requests() {
  impl_->log.clear();
}

// Returns whether count matching requests were logged within the timeout.
bool FakeService::wait_for_requests(Endpoint endpoint, std::string_view path, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  return impl_->log.wait_for(endpoint, path, count, timeout);
}

std::string FakeService::presign(std::string_view method, std::string_view bucket,
                                 std::string_view key, UrlStyle style) const {
  return impl_->signer.presign(method, bucket, key, style);
}

std::string FakeService::presign(std::string_view method, std::string_view bucket,
                                 std::string_view key, const PresignOptions& options) const {
  return impl_->signer.presign(method, bucket, key, options);
}

void FakeService::expire_presigned_urls() {
  impl_->signer.expire_all();
}

std::string FakeService::storage_access_key() const {
  return impl_->signer.access_key();
}

// The same limit as options.storage_idle_limit, which can be changed while the service runs.
void FakeService::set_storage_idle_limit(std::chrono::milliseconds limit) {
  impl_->storage.set_body_idle_limit(limit);
}

void FakeService::keep_storage_bodies(bool keep) {
  impl_->storage.keep_bodies(keep);
}

void FakeService::put_object(std::string_view bucket, std::string_view key, std::string bytes,
                             std::string content_type) {
  impl_->objects.put(bucket, key, std::move(bytes), std::move(content_type));
}

std::optional<StoredObject> FakeService::object(std::string_view bucket,
                                                std::string_view key) const {
  return impl_->objects.get(bucket, key);
}

std::vector<std::pair<std::string, std::string>> FakeService::object_keys() const {
  return impl_->objects.keys();
}

}  // namespace orvanta::testing
