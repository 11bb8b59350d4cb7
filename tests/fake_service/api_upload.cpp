/*
 * Fakes the encrypted upload flow. plans_reply splits each file into fragments, each with a random
 * 32-byte key and a presigned PUT URL, and keeps the plan in plans_ by file id; renew_reply and
 * abandon_reply act on those plans. finalize_one reads every fragment back from the ObjectStore,
 * opens it with AES-256-GCM and checks the SHA-256 before a node is made or reused; finalize_reply
 * and version_reply both go through it, and edit_reply keeps the check-out locks. attach must come
 * first because the handlers use its pointers; mutex_ guards plans, plaintexts, abandonments,
 * locks and releases.
 */
#include "fake_service/api_upload.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "fake_service/api_download.h"
#include "fake_service/api_viewer.h"
#include "fake_service/codec.h"

namespace orvanta::testing {

namespace {

// AES-256-GCM open of ciphertext || tag; nothing when the tag does not match.
std::optional<std::string> open_sealed(std::string_view key, std::string_view nonce,
                                       std::string_view aad, std::string_view sealed) {
  // The layout is ciphertext followed by a 16-byte tag, so a 100-byte fragment yields 84 plaintext
  // bytes; a key other than 32 bytes, a nonce other than 12, or input shorter than the tag is
  // refused before any cipher work.
  if (sealed.size() < 16 || key.size() != 32 || nonce.size() != 12) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  bool ok =
      ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1;
  // AAD goes in with a null output buffer, which only adds it to the tag computation; empty AAD
  // skips the call.
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, u(aad), static_cast<int>(aad.size())) == 1;
  }
  // A zero-length fragment has no ciphertext to feed, but its tag is still checked below.
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, u(sealed),
                           static_cast<int>(n)) == 1;
  }
  std::string tag(sealed.substr(n));
  // The expected tag must be set before EVP_DecryptFinal_ex, whose failure on a tag mismatch
  // rejects a wrong key, nonce, AAD or altered bytes; GCM's final step outputs no bytes, so
  // plain.data() + n is only the end position.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &len) == 1;
  // Freed on every path once created, including after a failed step.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// The status travels in the body because finalize_reply answers 200 for the whole batch, while
// version_reply turns it into its own HTTP status.
nlohmann::json error_result(std::string_view file_id, std::string_view text, int status) {
  return {{"file_id", file_id}, {"error", text}, {"status", status}};
}

// Non-throwing parse: bad JSON becomes a discarded value that fails every is_object check.
nlohmann::json body_of(const FakeRequest& request) {
  return nlohmann::json::parse(request.body, nullptr, false);
}

constexpr std::string_view kVersionsPrefix = "/api/files/";

}  // namespace

// Example: file id "ab12" and sequence 3 give "ingest/ab12/3"; plans_reply presigns these keys and
// finalize_one reads the same keys back.
std::string FakeUploads::fragment_key(std::string_view file_id, std::uint32_t sequence) {
  return "ingest/" + std::string(file_id) + "/" + std::to_string(sequence);
}

// Affects later plan and renew calls only; existing plans keep the aad_version they were issued
// with.
void FakeUploads::set_options(FakeUploadOptions options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

// Stores raw pointers without the lock; call it before any route runs and keep every object alive
// while the routes are used.
void FakeUploads::attach(ObjectStore& objects, Presigner& signer, ApiState& state,
                         FakeDownloads& downloads, FakeViewer& viewer) {
  objects_ = &objects;
  signer_ = &signer;
  state_ = &state;
  downloads_ = &downloads;
  viewer_ = &viewer;
}

std::optional<FakeUploadPlan> FakeUploads::plan(std::string_view file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = plans_.find(file_id);
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeUploads::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::optional<std::string> FakeUploads::plaintext(std::string_view file_id) const {
  std::lock_guard lock(mutex_);
  const auto it = plaintexts_.find(file_id);
  if (it == plaintexts_.end()) return std::nullopt;
  return it->second;
}

// Each entry of files yields one entry in plans, in the same order: a plan, or a 413 error for
// which no plan is kept.
FakeReply FakeUploads::plans_reply(const FakeUser& user, const FakeRequest& request) {
  const nlohmann::json body = body_of(request);
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) {
    return json_error(400, "files required");
  }
  std::lock_guard lock(mutex_);
  nlohmann::json plans = nlohmann::json::array();
  for (const nlohmann::json& file : body["files"]) {
    const std::uint64_t size = file.value("size", std::uint64_t{0});
    if (options_.max_size && size > *options_.max_size) {
      plans.push_back({{"error", "That file is too large."}, {"status", 413}});
      continue;
    }
    FakeUploadPlan plan;
    plan.file_id = random_hex(16);
    plan.owner = user.id;
    plan.size = size;
    plan.content_type = file.is_object() ? file.value("content_type", std::string()) : "";
    plan.aad_version = options_.aad_version;
    // A fragment_size of 0 is treated as 1, and count rounds up with a minimum of 1: with 1 MiB
    // steps a 2.5 MiB file gives fragments of 1048576, 1048576 and 524288 bytes, and an empty file
    // gives one fragment of length 0.
    const std::uint64_t step = std::max<std::size_t>(1, options_.fragment_size);
    const std::uint64_t count = size == 0 ? 1 : (size + step - 1) / step;
    nlohmann::json fragments = nlohmann::json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t offset = i * step;
      const std::uint64_t length = std::min(step, size - offset);
      // keys and lengths are indexed by sequence; finalize_one relies on that order, not on the
      // listed one.
      plan.keys.push_back(random_bytes(32));
      plan.lengths.push_back(length);
      fragments.push_back(
          {{"sequence", i},
           {"offset", offset},
           {"length", length},
           {"url", signer_->presign("PUT", kUploadBucket,
                                    fragment_key(plan.file_id, static_cast<std::uint32_t>(i)))},
           {"key", to_base64(plan.keys.back())}});
    }
    // Only the listing order flips; each entry keeps its sequence and URL, so a client has to
    // place fragments by sequence.
    if (options_.reversed) std::reverse(fragments.begin(), fragments.end());
    plans.push_back({{"file_id", plan.file_id},
                     {"size", size},
                     {"fragment_count", count},
                     {"aad_version", plan.aad_version},
                     {"fragments", std::move(fragments)}});
    std::string id = plan.file_id;
    plans_.emplace(std::move(id), std::move(plan));
  }
  return json_reply(200, {{"plans", std::move(plans)}});
}

FakeReply FakeUploads::renew_reply(const FakeRequest& request) {
  const nlohmann::json body = body_of(request);
  if (!body.is_object() || !body.contains("file_ids") || !body["file_ids"].is_array()) {
    return json_error(400, "file_ids required");
  }
  std::lock_guard lock(mutex_);
  nlohmann::json plans = nlohmann::json::array();
  for (const nlohmann::json& id : body["file_ids"]) {
    if (!id.is_string()) continue;
    const auto it = plans_.find(id.get<std::string>());
    // Unknown and abandoned ids are left out without an error, so the reply can hold fewer plans
    // than were asked for.
    if (it == plans_.end() || it->second.abandoned) continue;
    const FakeUploadPlan& plan = it->second;
    nlohmann::json fragments = nlohmann::json::array();
    for (std::uint32_t i = 0; i < plan.lengths.size(); ++i) {
      // renew_short drops the last fragment; renew_duplicate relabels the second one as sequence
      // 0, so 0 appears twice and sequence 1 gets no fresh URL.
      if (options_.renew_short && i + 1 == plan.lengths.size()) continue;
      const std::uint32_t seq = options_.renew_duplicate && i == 1 ? 0 : i;
      fragments.push_back(
          {{"sequence", seq},
           {"url", signer_->presign("PUT", kUploadBucket, fragment_key(plan.file_id, seq))}});
    }
    plans.push_back({{"file_id", plan.file_id}, {"fragments", std::move(fragments)}});
  }
  return json_reply(200, {{"plans", std::move(plans)}});
}

FakeReply FakeUploads::abandon_reply(const FakeRequest& request) {
  const nlohmann::json body = body_of(request);
  std::lock_guard lock(mutex_);
  // Every string id is recorded, known or not, and a known plan is marked so renew skips it and
  // finalising answers 410; the reply is ok even for a malformed body.
  if (body.is_object() && body.contains("file_ids") && body["file_ids"].is_array()) {
    for (const nlohmann::json& id : body["file_ids"]) {
      if (!id.is_string()) continue;
      abandoned_.push_back(id.get<std::string>());
      if (auto it = plans_.find(id.get<std::string>()); it != plans_.end()) {
        it->second.abandoned = true;
      }
    }
  }
  return json_reply(200, {{"ok", true}});
}

nlohmann::json FakeUploads::finalize_one(const FakeUser& user, const nlohmann::json& file,
                                         const std::optional<std::string>& existing_node) {
  const std::string file_id = file.value("file_id", std::string());
  const auto it = plans_.find(file_id);
  if (it == plans_.end() || it->second.owner != user.id) {
    return error_result(file_id, "unknown upload plan", 404);
  }
  FakeUploadPlan& plan = it->second;
  auto node_json = [&](const std::string& id) {
    const std::optional<FakeNode> node = state_->node(id);
    nlohmann::json out = {
        {"id", id}, {"type", "file"}, {"sha256", plan.sha256}, {"size", plan.size}};
    if (node) {
      out["name"] = node->name;
      out["parent"] = node->parent;
    }
    return out;
  };
  // Already finalised and no version asked for: the earlier node is answered again without reading
  // storage, which makes finalising idempotent. This check comes before the abandoned one, so a
  // plan abandoned after finalising still answers its node.
  if (plan.node_id && !existing_node)
    return {{"file_id", file_id}, {"node", node_json(*plan.node_id)}};
  if (plan.abandoned) return error_result(file_id, "that upload was abandoned", 410);
  const nlohmann::json nonces = file.value("nonces", nlohmann::json());
  // Exactly one nonce per fragment, in sequence order.
  if (!nonces.is_array() || nonces.size() != plan.lengths.size()) {
    return error_result(file_id, "wrong number of nonces", 400);
  }
  std::string plaintext;
  const auto count = static_cast<std::uint32_t>(plan.lengths.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::optional<std::string> nonce =
        nonces[i].is_string() ? from_base64(nonces[i].get<std::string>()) : std::nullopt;
    if (!nonce || nonce->size() != 12) return error_result(file_id, "bad nonce", 400);
    const std::optional<StoredObject> object =
        objects_->get(kUploadBucket, fragment_key(file_id, i));
    if (!object) return error_result(file_id, "fragment " + std::to_string(i) + " is missing", 400);
    // Each stored object must be the planned length plus the 16-byte tag, e.g. 1048592 bytes for a
    // 1 MiB fragment.
    if (object->bytes.size() != plan.lengths[i] + 16) {
      return error_result(file_id, "fragment " + std::to_string(i) + " has the wrong size", 400);
    }
    const std::optional<std::string> plain = open_sealed(
        plan.keys[i], *nonce, aad_for(plan.aad_version, file_id, i, count), object->bytes);
    if (!plain)
      return error_result(file_id, "fragment " + std::to_string(i) + " doesn't decrypt", 400);
    // Plaintext is joined in sequence order, whatever order the fragments were uploaded in.
    plaintext += *plain;
  }
  const std::string digest = sha256_of(plaintext);
  // A missing sha256 compares as empty and fails.
  if (digest != file.value("sha256", std::string())) {
    return error_result(file_id, "the file's digest doesn't match", 400);
  }
  plan.sha256 = digest;
  std::string node_id;
  // For a version the node keeps its name, parent and stored size here; version_reply updates its
  // digest and size afterwards.
  if (existing_node) {
    node_id = *existing_node;
  } else {
    FakeNode node;
    node.type = "file";
    node.name = file.value("name", std::string());
    node.parent = file.value("parent", std::string());
    node.owner = user.id;
    node.size = plan.size;
    node.content_type = plan.content_type;
    node.sha256 = digest;
    node.frags = count;
    node.created_at = static_cast<std::int64_t>(std::time(nullptr));
    node_id = state_->add_node(std::move(node));
  }
  // With node_id set, the next finalise that is not a version takes the early return above.
  plan.node_id = node_id;
  downloads_->add_file(node_id, plaintext, FakePlanOptions{});
  // viewer_ may be null; downloads_ is used unchecked.
  if (viewer_) viewer_->keep_uploaded(node_id, plaintext);
  // Kept by file id, not node id, which is the key plaintext() looks up.
  plaintexts_[file_id] = std::move(plaintext);
  return {{"file_id", file_id}, {"node", node_json(node_id)}};
}

FakeReply FakeUploads::finalize_reply(const FakeUser& user, const FakeRequest& request) {
  const nlohmann::json body = body_of(request);
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) {
    return json_error(400, "files required");
  }
  std::lock_guard lock(mutex_);
  nlohmann::json results = nlohmann::json::array();
  // Each file is finalised on its own: one failure does not stop the rest, and the reply is 200
  // with per-file results.
  for (const nlohmann::json& file : body["files"])
    results.push_back(finalize_one(user, file, std::nullopt));
  return json_reply(200, {{"results", std::move(results)}});
}

FakeReply FakeUploads::version_reply(const FakeUser& user, const FakeRequest& request) {
  // The node id sits between /api/files/ and the next slash, so "/api/files/n1/versions" gives
  // "n1".
  const std::string rest = request.path.substr(kVersionsPrefix.size());
  const std::string node_id = rest.substr(0, rest.find('/'));
  const std::optional<FakeNode> node = state_->node(node_id);
  if (!node || access_of(*node, user).empty()) return json_reply(404, {{"detail", "Not Found"}});
  nlohmann::json body = body_of(request);
  if (!body.is_object()) return json_error(400, "bad request");
  std::lock_guard lock(mutex_);
  // An edit of an older version than the file holds now would lose the newer one: a copy.
  const std::string base = body.value("base_sha256", std::string());
  // A node without a digest is never stale. Example: "report.txt" becomes "report (edited
  // copy).txt" in the same parent, and ".env" (dot at 0) becomes ".env (edited copy)".
  const bool stale = !node->sha256.empty() && base != node->sha256;
  if (stale) {
    const auto dot = node->name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    body["name"] = (has_ext ? node->name.substr(0, dot) : node->name) + " (edited copy)" +
                   (has_ext ? node->name.substr(dot) : std::string());
    body["parent"] = node->parent;
  }
  // A stale edit passes no existing node, so finalize_one makes a new node with the rewritten name
  // and parent.
  nlohmann::json result = finalize_one(user, body, stale ? std::nullopt : std::optional(node_id));
  if (result.contains("error")) {
    return json_reply(result.value("status", 400), {{"detail", result["error"]}});
  }
  if (stale) {
    return json_reply(200, {{"saved", "copy"},
                            {"reason", "the file changed on Orvanta meanwhile"},
                            {"node", result["node"]}});
  }
  // The body's sha256 is the digest finalize_one just checked, so the node now matches the
  // uploaded bytes; the size comes from the plan.
  const std::string digest = body.value("sha256", std::string());
  const std::uint64_t size = result["node"].value("size", std::uint64_t{0});
  state_->update_node(node_id, [&](FakeNode& n) {
    n.sha256 = digest;
    n.size = size;
  });
  result["node"]["sha256"] = digest;
  return json_reply(200, {{"saved", "version"}, {"node", result["node"]}});
}

FakeReply FakeUploads::edit_reply(const FakeUser& user, const std::string& node_id,
                                  const FakeRequest& request) {
  const std::optional<FakeNode> node = state_->node(node_id);
  const std::string access = node ? access_of(*node, user) : std::string();
  if (access.empty()) return json_reply(404, {{"detail", "Not Found"}});
  std::lock_guard lock(mutex_);
  // A release records the node id and the raw query, drops any lock on the node whether one was
  // held or not, and answers 204 with no body.
  if (request.method == "DELETE") {
    releases_.emplace_back(node_id, request.query);
    locks_.erase(node_id);
    return FakeReply{204, {}, {}};
  }
  const nlohmann::json body = body_of(request);
  // The page takes the lock with its device alone; the host's renewals name their session too.
  if (!body.is_object() || !body.contains("device") || !body["device"].is_string() ||
      (body.contains("session") && !body["session"].is_string())) {
    return json_error(400, "device required");
  }
  // A valid POST takes or renews the lock for the caller and replaces any earlier holder of that
  // node; session stays empty when absent.
  FakeEditLock held{user.id, body["device"].get<std::string>(),
                    body.value("session", std::string())};
  locks_[node_id] = held;
  // The returned sha256 is the value version_reply compares base_sha256 against; saving a version
  // is offered only to owner and co-owner access.
  return json_reply(200, {{"lock", {{"mine", true}, {"by", held.user}, {"device", held.device}}},
                          {"sha256", node->sha256},
                          {"can_save_version", access == "owner" || access == "co-owner"}});
}

FakeReply FakeUploads::files_reply(const FakeUser& user, const FakeRequest& request) {
  const std::string rest = request.path.substr(kVersionsPrefix.size());
  const auto slash = rest.find('/');
  // tail runs from the first slash after the id, so "n1/edit" gives "/edit"; any other method or
  // tail answers 404.
  const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (request.method == "POST" && tail == "/versions") return version_reply(user, request);
  if ((request.method == "POST" || request.method == "DELETE") && tail == "/edit") {
    return edit_reply(user, rest.substr(0, slash), request);
  }
  return json_reply(404, {{"detail", "Not Found"}});
}

std::map<std::string, FakeEditLock> FakeUploads::edit_locks() const {
  std::lock_guard lock(mutex_);
  return locks_;
}

std::vector<std::pair<std::string, std::string>> FakeUploads::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::vector<ApiRoute> FakeUploads::routes() {
  // The handlers get only the user and request because FakeUploads reaches state through its
  // attached pointers; the lambdas capture this, so the FakeUploads must outlive the returned
  // routes.
  auto guarded = [](auto handler) {
    return [handler](ApiContext& ctx, const FakeRequest& r) {
      const std::optional<FakeUser> user = signed_in_user(ctx, r);
      if (!user) return json_error(401, "not signed in");
      return handler(*user, r);
    };
  };
  // The POST and DELETE prefix routes under /api/files/ both go to files_reply, which splits on
  // the tail.
  return {
      {"POST", "/api/upload-plans", false,
       guarded([this](const FakeUser& u, const FakeRequest& r) { return plans_reply(u, r); })},
      {"POST", "/api/upload-plans/renew", false,
       guarded([this](const FakeUser&, const FakeRequest& r) { return renew_reply(r); })},
      {"POST", "/api/upload-plans/abandon", false,
       guarded([this](const FakeUser&, const FakeRequest& r) { return abandon_reply(r); })},
      {"POST", "/api/finalize-plans", false,
       guarded([this](const FakeUser& u, const FakeRequest& r) { return finalize_reply(u, r); })},
      {"POST", std::string(kVersionsPrefix), true,
       guarded([this](const FakeUser& u, const FakeRequest& r) { return files_reply(u, r); })},
      {"DELETE", std::string(kVersionsPrefix), true,
       guarded([this](const FakeUser& u, const FakeRequest& r) { return files_reply(u, r); })},
  };
}

}  // namespace orvanta::testing
