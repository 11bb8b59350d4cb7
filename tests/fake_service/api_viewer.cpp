/*
 * Answers the viewer's service routes from per-node data that tests seed: preview bytes, a version
 * history with restore, regions, and a reassembly limit for the whole service. Each route goes
 * through the wrapper built in routes(), which resolves the signed-in user or answers 401. The
 * handler then cuts the node id out of the path and calls visible_node, which answers 404 for
 * anything that is not a file the user can reach. All seeded state (nodes_, uploaded_, limit_)
 * sits under mutex_. seed and keep_uploaded fill the maps, and preview prefers seeded bytes over
 * uploaded ones.
 */
#include "fake_service/api_viewer.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>

#include "fake_service/codec.h"

namespace orvanta::testing {
namespace {

// The handlers cut node ids out of paths by the lengths of these strings, so they must match the
// prefixes and suffixes registered in routes() exactly.
constexpr std::string_view kPreviewPrefix = "/api/preview/";
constexpr std::string_view kFilesPrefix = "/api/files/";
constexpr std::string_view kRegionsPrefix = "/api/file-regions/";
constexpr std::string_view kRestoreSuffix = "/restore";
constexpr std::string_view kVersionsSuffix = "/versions";

// Used both for nodes the user can't see and for visible nodes with no bytes, so a caller can't
// tell the two cases apart.
FakeReply not_found() {
  return json_reply(404, {{"detail", "Not Found"}});
}

// The node of the path's id, when the person may see it.
std::optional<FakeNode> visible_node(ApiContext& ctx, const FakeUser& user, std::string_view id) {
  std::optional<FakeNode> node = ctx.state.node(id);
  // Folders and any other non-file type are hidden as well; an empty string from access_of means
  // the user has no access at all.
  if (!node || node->type != "file" || access_of(*node, user).empty()) return std::nullopt;
  return node;
}

nlohmann::json version_json(const FakeVersion& v, bool current) {
  nlohmann::json out = {{"version", v.version}, {"current", current}, {"by", v.by}, {"at", v.at}};
  // A restored_from of 0 marks a version that is not a restore and is sent as JSON null; {version
  // 3, restored_from 1} sends restored_from 1.
  out["restored_from"] = v.restored_from > 0 ? nlohmann::json(v.restored_from) : nlohmann::json();
  return out;
}

}  // namespace

// Holds mutex_ for the whole request, so a handler never sees a half-applied seed. Fields merge
// into the node's existing entry, so a later seed changes only the keys it names. A body with only
// limit succeeds without a node. A body with neither limit nor node gets "node required". A type
// mismatch throws a nlohmann exception, which becomes an error text, but changes applied before
// the throw stay.
std::optional<std::string> FakeViewer::seed(const nlohmann::json& body) {
  if (!body.is_object()) return "a JSON object is needed";
  try {
    std::lock_guard lock(mutex_);
    // limit_ belongs to the service, not the node; 0 leaves /api/limits without the field.
    if (body.contains("limit")) limit_ = body["limit"].get<std::uint64_t>();
    const std::string id = body.value("node", "");
    if (id.empty())
      return body.contains("limit") ? std::nullopt : std::optional<std::string>("node required");
    // operator[] creates a default entry, so a seed that names a node and nothing else still
    // registers it.
    FakeViewed& v = nodes_[id];
    if (body.contains("bytes")) {
      auto bytes = from_base64(body["bytes"].get<std::string>());
      // The check comes before the assignment, so bad Base64 leaves the earlier bytes in place.
      if (!bytes) return "bytes is not Base64";
      v.bytes = std::move(*bytes);
    }
    // Using the current field as the default keeps whatever an earlier seed set when the key is
    // absent.
    v.refusal = body.value("refusal", v.refusal);
    v.can_restore = body.value("can_restore", v.can_restore);
    v.restore_error = body.value("restore_error", v.restore_error);
    if (body.contains("editing")) v.editing = body["editing"];
    if (body.contains("regions")) v.regions = body["regions"].get<std::vector<std::string>>();
    if (body.contains("versions")) {
      // A versions list replaces the history instead of adding to it. Missing fields default to
      // version 1, an empty by, time 0 and no restore.
      v.versions.clear();
      for (const nlohmann::json& x : body["versions"]) {
        v.versions.push_back({x.value("version", 1), x.value("by", ""),
                              x.value("at", std::int64_t{0}), x.value("restored_from", 0)});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::string("malformed viewer seed: ") + e.what();
  }
  return std::nullopt;
}

// A second upload of the same node replaces the first. These bytes are served only when no seed
// gave the node bytes of its own.
void FakeViewer::keep_uploaded(const std::string& node_id, std::string bytes) {
  std::lock_guard lock(mutex_);
  uploaded_[node_id] = std::move(bytes);
}

FakeReply FakeViewer::preview(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  // The id is everything after the prefix: /api/preview/abc gives abc.
  const std::string id = r.path.substr(kPreviewPrefix.size());
  const std::optional<FakeNode> node = visible_node(ctx, user, id);
  if (!node) return not_found();
  // Copied under the lock, so the reply is built without holding mutex_.
  FakeViewed seeded;
  {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(id);
    if (it != nodes_.end()) seeded = it->second;
    // Seeded bytes win. Uploaded bytes fill in only when the seed left bytes unset, even when the
    // node has a seeded entry for other fields such as versions.
    if (!seeded.bytes) {
      if (const auto up = uploaded_.find(id); up != uploaded_.end()) seeded.bytes = up->second;
    }
  }
  // A refusal is checked before the bytes, so a node can be refused even when it has content.
  if (!seeded.refusal.empty()) return json_reply(403, {{"detail", seeded.refusal}});
  if (!seeded.bytes) return not_found();
  FakeReply reply;
  reply.headers.emplace_back(
      "content-type", node->content_type.empty() ? "application/octet-stream" : node->content_type);
  // Asks clients not to store the served plaintext in a cache.
  reply.headers.emplace_back("cache-control", "no-store");
  reply.body = *seeded.bytes;
  return reply;
}

FakeReply FakeViewer::versions(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  // Strips both the prefix (11 characters) and the suffix (9): /api/files/abc/versions is 23 long,
  // giving substr(11, 3), which is abc.
  const std::string id = r.path.substr(
      kFilesPrefix.size(), r.path.size() - kFilesPrefix.size() - kVersionsSuffix.size());
  const std::optional<FakeNode> node = visible_node(ctx, user, id);
  if (!node) return not_found();
  std::lock_guard lock(mutex_);
  // For a visible node that was never seeded, operator[] inserts an empty entry, which answers an
  // empty list with null editing.
  const FakeViewed& v = nodes_[id];
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < v.versions.size(); ++i) {
    // Only the last entry is marked current, which matches the oldest-first order that seed keeps.
    list.push_back(version_json(v.versions[i], i + 1 == v.versions.size()));
  }
  const std::string access = access_of(*node, user);
  // can_restore is reported true only when it was seeded and the user is owner or co-owner;
  // restore enforces the same two conditions.
  return json_reply(
      200, {{"versions", list},
            {"editing", v.editing},
            {"can_restore", v.can_restore && (access == "owner" || access == "co-owner")}});
}

FakeReply FakeViewer::restore(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  // /api/files/{id}/versions/{n}/restore
  const std::string rest = r.path.substr(
      kFilesPrefix.size(), r.path.size() - kFilesPrefix.size() - kRestoreSuffix.size());
  // rest is id/versions/n. For /api/files/abc/versions/2/restore, rest is abc/versions/2, the id
  // is abc and the number is 2.
  const auto cut = rest.find("/versions/");
  if (cut == std::string::npos) return not_found();
  const std::string id = rest.substr(0, cut);
  // 10 is the length of "/versions/".
  const std::string number = rest.substr(cut + 10);
  const std::optional<FakeNode> node = visible_node(ctx, user, id);
  if (!node) return not_found();
  const std::string access = access_of(*node, user);
  std::lock_guard lock(mutex_);
  FakeViewed& v = nodes_[id];
  // A seeded restore_error answers 409 before permissions are checked, so it reaches even users
  // who could not restore.
  if (!v.restore_error.empty()) return json_reply(409, {{"detail", v.restore_error}});
  if (!v.can_restore || (access != "owner" && access != "co-owner")) {
    return json_reply(403, {{"detail", "You can't restore versions of this file."}});
  }
  int from = 0;
  for (const FakeVersion& x : v.versions) {
    // The number is compared as text with each version, so "02" or "+2" matches nothing and gets a
    // 400.
    if (std::to_string(x.version) == number) from = x.version;
  }
  // Restoring the current version is refused too: with history 1,2,3, only 1 and 2 are allowed.
  // from is non-zero only when versions is non-empty, so the back() below has an element.
  if (from == 0 || (!v.versions.empty() && v.versions.back().version == from)) {
    return json_reply(400, {{"detail", "No such earlier version"}});
  }
  // The restore appends a new version one above the current one: restoring 1 of 1,2,3 adds version
  // 4, with restored_from 1, the user's name and the current time.
  const int made = v.versions.back().version + 1;
  v.versions.push_back({made, user.name, static_cast<std::int64_t>(std::time(nullptr)), from});
  return json_reply(200, {{"version", made},
                          {"node",
                           {{"id", node->id},
                            {"name", node->name},
                            {"size", node->size},
                            {"content_type", node->content_type},
                            {"version", made}}}});
}

FakeReply FakeViewer::regions(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  // The id is everything after /api/file-regions/.
  const std::string id = r.path.substr(kRegionsPrefix.size());
  if (!visible_node(ctx, user, id)) return not_found();
  std::lock_guard lock(mutex_);
  // find rather than operator[], so an unseeded node answers an empty list without being added to
  // nodes_.
  const auto it = nodes_.find(id);
  return json_reply(
      200, {{"regions", it == nodes_.end() ? std::vector<std::string>{} : it->second.regions}});
}

// const, yet it locks, which is why mutex_ is mutable.
FakeReply FakeViewer::limits() const {
  std::lock_guard lock(mutex_);
  nlohmann::json body = nlohmann::json::object();
  // 0 means no limit and leaves the key out, so the body is {}.
  if (limit_ > 0) body["max_server_reassembly_bytes"] = limit_;
  return json_reply(200, body);
}

std::vector<ApiRoute> FakeViewer::routes() {
  // Turns a member handler into a route callback that resolves the session first. The callbacks
  // capture this, so the routes must not outlive the viewer.
  auto signed_in =
      [this](FakeReply (FakeViewer::*handler)(ApiContext&, const FakeUser&, const FakeRequest&)) {
        return [this, handler](ApiContext& ctx, const FakeRequest& r) {
          const std::optional<FakeUser> user = signed_in_user(ctx, r);
          if (!user) return json_error(401, "not signed in");
          return (this->*handler)(ctx, *user, r);
        };
      };
  // versions and restore share the /api/files/ prefix and are told apart by method and suffix.
  return {
      {"GET", std::string(kPreviewPrefix), true, signed_in(&FakeViewer::preview)},
      {"GET", "/api/limits", false,
       [this](ApiContext& ctx, const FakeRequest& r) {
         // limits needs a session but no node, so it checks the user here instead of going through
         // signed_in.
         return signed_in_user(ctx, r) ? limits() : json_error(401, "not signed in");
       }},
      {"GET", std::string(kFilesPrefix), true, signed_in(&FakeViewer::versions),
       std::string(kVersionsSuffix)},
      {"POST", std::string(kFilesPrefix), true, signed_in(&FakeViewer::restore),
       std::string(kRestoreSuffix)},
      {"GET", std::string(kRegionsPrefix), true, signed_in(&FakeViewer::regions)},
  };
}

}  // namespace orvanta::testing
