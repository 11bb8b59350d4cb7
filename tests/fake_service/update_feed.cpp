#include "fake_service/update_feed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <thread>

#include "fake_service/codec.h"
#include "fake_service/request_log.h"
#include "fake_service/ssl_holders.h"
#include "fake_service/test_ca.h"
#include "fake_service/tls_server.h"

namespace orvanta::testing {
namespace {

std::string bytes_of(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Bytes go from last to first, two upper-case hex digits each: {0x12, 0x34, 0, 0, 0, 0, 0, 0}
// gives "0000000000003412".
std::string hex_upper(const std::array<unsigned char, 8>& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 15];
  }
  return out;
}

// Any result other than 1 throws, so an unfilled id is never used.
std::array<unsigned char, 8> random_id() {
  std::array<unsigned char, 8> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    throw std::runtime_error("RAND_bytes");
  return id;
}

}  // namespace

struct TestSigner::Key {
  PkeyPtr pkey;
};

TestSigner::TestSigner() : TestSigner(random_id()) {}

TestSigner::TestSigner(std::array<unsigned char, 8> key_id)
    : key_id_(key_id), key_(std::make_unique<Key>()) {
  // The key exists only in memory, for the life of this object.
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (made == nullptr) throw std::runtime_error("couldn't make an Ed25519 key");
  key_->pkey.reset(made);
}

TestSigner::~TestSigner() = default;

std::string TestSigner::public_key() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw, &size) != 1 || size != 32) {
    throw std::runtime_error("couldn't read the public key");
  }
  // The key line holds "Ed", the 8-byte id and the 32-byte raw key, 42 bytes in all. It is
  // Base64-encoded inside the text, and the whole text is Base64-encoded again.
  const std::string line = "Ed" + bytes_of(key_id_.data(), 8) + bytes_of(raw, 32);
  return to_base64("untrusted comment: minisign public key " + hex_upper(key_id_) + "\n" +
                   to_base64(line) + "\n");
}

// The package's 64-byte BLAKE2b-512 digest is signed. A second signature covers that signature
// followed by the comment, so changing the comment breaks only the second.
std::string TestSigner::sign(std::string_view package, std::string_view comment) const {
  auto ed25519 = [this](std::string_view message) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("couldn't sign");
    }
    return bytes_of(sig, size);
  };
  unsigned char digest[64];
  unsigned int digest_size = 0;
  if (EVP_Digest(package.data(), package.size(), digest, &digest_size, EVP_blake2b512(), nullptr) !=
      1) {
    throw std::runtime_error("couldn't hash");
  }
  const std::string signature = ed25519(bytes_of(digest, digest_size));
  const std::string global = ed25519(signature + std::string(comment));
  // 2 + 8 + 64 = 74 bytes, Base64-encoded on the text's second line.
  const std::string line = "ED" + bytes_of(key_id_.data(), 8) + signature;
  return to_base64("untrusted comment: signature from minisign secret key\n" + to_base64(line) +
                   "\ntrusted comment: " + std::string(comment) + "\n" + to_base64(global) + "\n");
}

std::string trusted_comment(std::optional<std::string> version,
                            std::optional<std::string> platform) {
  std::string out = "timestamp:1765000000\tfile:orvanta-desktop";
  if (version) out += "\tversion:" + *version;
  if (platform) out += "\tplatform:" + *platform;
  return out;
}

std::string edit_trusted_comment(std::string_view signature_base64, std::string_view comment) {
  std::optional<std::string> decoded = from_base64(signature_base64);
  if (!decoded) throw std::runtime_error("not Base64");
  std::string text = std::move(*decoded);
  // Searching with the leading newline keeps the match off the untrusted comment line, and the +1
  // skips that newline. The global signature line below stays as it was.
  const auto start = text.find("\ntrusted comment: ") + 1;  // not the untrusted line
  const auto end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + std::string(comment));
  return to_base64(text);
}

struct UpdateFeed::Impl final : HttpHandler {
  // Called once for each request head, so headers and counts include faulted requests, in order of
  // arrival.
  std::optional<Fault> fault_for(const FakeRequest& head) override {
    std::lock_guard lock(mutex);
    headers.push_back(head.headers);
    ++counts[head.path];
    const auto it = faults.find(head.path);
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }
  FakeReply answer(FakeRequest request, const std::optional<Fault>& fault) override {
    // A fault status answers without looking at the published files.
    if (fault && fault->status) return FakeReply{*fault->status, {}, "fault"};
    std::lock_guard lock(mutex);
    const auto it = files.find(request.path);
    if (it == files.end()) return FakeReply{404, {}, "not found"};
    return FakeReply{200, {{"content-type", "application/octet-stream"}}, it->second};
  }

  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<TlsServer> server;
  RequestLog log;
  std::filesystem::path ca_file;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::string> files;
  std::map<std::string, Fault> faults;
  std::map<std::string, std::size_t> counts;
  std::vector<HeaderList> headers;
};

// The listener thread starts last, after the server is bound, so base() and connect_to() can
// already read the port.
UpdateFeed::UpdateFeed(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
  auto ca = make_test_ca(ServerIdentity{{std::string(kHost)}, {"127.0.0.1"}});
  if (!ca) throw std::runtime_error(ca.error());
  impl_->ca_file = folder / "update-ca.pem";
  if (auto written = write_text_file(impl_->ca_file, ca->ca_pem); !written) {
    throw std::runtime_error(written.error());
  }
  auto tls = make_server_tls(ca->server_cert_pem, ca->server_key_pem);
  if (!tls) throw std::runtime_error(tls.error());
  impl_->tls = std::move(*tls);
  auto server = TlsServer::start(impl_->io, *impl_->tls, 0, Endpoint::api, *impl_, impl_->log);
  if (!server) throw std::runtime_error(server.error());
  impl_->server = std::move(*server);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() ends run() even while stalled connections wait, and the join makes sure no handler call
// is running when Impl is destroyed.
UpdateFeed::~UpdateFeed() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string UpdateFeed::base() const {
  return "https://" + std::string(kHost) + ":" + std::to_string(impl_->server->port()) + "/desktop";
}
std::filesystem::path UpdateFeed::ca_file() const {
  return impl_->ca_file;
}
std::vector<std::string> UpdateFeed::connect_to() const {
  const std::string p = std::to_string(impl_->server->port());
  return {std::string(kHost) + ":" + p + ":127.0.0.1:" + p};
}

void UpdateFeed::publish(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = std::move(body);
}
void UpdateFeed::set_fault(const std::string& path, std::optional<Fault> fault) {
  std::lock_guard lock(impl_->mutex);
  if (fault) {
    impl_->faults[path] = *fault;
  } else {
    impl_->faults.erase(path);
  }
}
// 0 for a path that was never requested.
std::size_t UpdateFeed::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}
std::vector<HeaderList> UpdateFeed::request_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers;
}

}  // namespace orvanta::testing
