/*
 * Answers the transfer calls of the fake service: each handler gets the signed-in user, reads or
 * changes the shared ApiState in ctx, and replies with JSON. transfer_routes wraps every handler
 * so a request without a session gets 401 before the handler runs. Folder and upload names share
 * one case-insensitive clash check and the " (n)" suffix search. A staged upload goes from
 * /api/upload-url, a presigned PUT under staging/, to /api/finalize-upload, which turns the stored
 * object into a file node and hands its bytes to FakeDownloads so it can be downloaded back.
 */
#include "fake_service/api_transfers.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "fake_service/api_download.h"
#include "fake_service/api_upload.h"
#include "fake_service/form.h"

namespace orvanta::testing {
namespace {

constexpr std::string_view kVerifyPrefix = "/api/verify/";

// Compares lower_case of both names, so "Report" and "report" clash; only the given owner's
// children of parent are looked at.
bool name_taken(ApiContext& ctx, const std::string& parent, const std::string& owner,
                const std::string& name) {
  for (const FakeNode& n : ctx.state.children(parent, owner)) {
    if (lower_case(n.name) == lower_case(name)) return true;
  }
  return false;
}

// "a.txt" -> "a (2).txt", the first form not yet taken.
std::string free_name(ApiContext& ctx, const std::string& parent, const std::string& owner,
                      const std::string& name, bool keep_extension) {
  if (!name_taken(ctx, parent, owner, name)) return name;
  // With keep_extension the suffix goes before the last dot, so "a.txt" splits into stem "a" and
  // ext ".txt". Without it, or for a name whose only dot is at position 0 such as ".env", the
  // whole name is the stem and "a.txt" becomes "a.txt (2)".
  const auto dot = keep_extension ? name.rfind('.') : std::string::npos;
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? std::string() : name.substr(dot);
  // Counts up from 2 until a form is free; each candidate is a new name, so the loop ends once it
  // passes the number of children.
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!name_taken(ctx, parent, owner, candidate)) return candidate;
  }
}

// The id is passed in separately because finalize_upload replies from its local node, which was
// built before add_node returned the id.
nlohmann::json node_reply(const FakeNode& node, const std::string& id) {
  return {{"id", id},
          {"type", node.type},
          {"name", node.name},
          {"parent", node.parent},
          {"owner", node.owner},
          {"size", node.size},
          {"sha256", node.sha256},
          {"content_type", node.content_type}};
}

std::string add_folder(ApiContext& ctx, const FakeUser& user, const std::string& parent,
                       const std::string& name) {
  FakeNode node;
  node.type = "folder";
  node.name = name;
  node.parent = parent;
  node.owner = user.id;
  node.created_at = static_cast<std::int64_t>(std::time(nullptr));
  return ctx.state.add_node(std::move(node));
}

FakeReply verify(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  const std::string id = r.path.substr(kVerifyPrefix.size());
  // A just-written grant the test holds back for a few calls.
  bool hidden = false;
  // update_node serves as a read-and-decrement: each call while verify_hidden is positive spends
  // one and answers not allowed, so a counter of 2 gives two refusals before the real check.
  ctx.state.update_node(id, [&](FakeNode& n) {
    hidden = n.verify_hidden > 0;
    if (hidden) --n.verify_hidden;
  });
  if (hidden) return json_reply(200, {{"allowed", false}});
  const std::optional<FakeNode> node = ctx.state.node(id);
  // A missing node and a node without access both give an empty access, so allowed is false and no
  // source or level is added; "view" access is allowed but cannot download.
  const std::string access = node ? access_of(*node, user) : std::string();
  nlohmann::json reply = {{"allowed", !access.empty()},
                          {"can_download", !access.empty() && access != "view"}};
  // The provenance the viewer shows: the owner's record is not anchored, a share has its grant.
  if (!access.empty()) {
    reply["source"] = access == "owner" ? "owner-fallback" : "amoy-contract";
    reply["level"] = access;
  }
  return json_reply(200, reply);
}

FakeReply folder(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  const auto fields = body_fields(r);
  std::string name = form_field(fields, "name");
  const std::string parent = form_field(fields, "parent");
  if (name.empty()) return json_error(400, "name required");
  // On a clash the free name is computed either way: it is the 409's suggestion, and with
  // on_conflict "keep-both" it replaces the name and the folder is made.
  if (name_taken(ctx, parent, user.id, name)) {
    const std::string suggestion = free_name(ctx, parent, user.id, name, false);
    if (form_field(fields, "on_conflict") != "keep-both") {
      return json_reply(409, {{"error",
                               {{"message", "An item named “" + name + "” already exists here."},
                                {"suggestion", suggestion}}}});
    }
    name = suggestion;
  }
  const std::string id = add_folder(ctx, user, parent, name);
  return json_reply(200, node_reply(*ctx.state.node(id), id));
}

FakeReply regions(ApiContext&, const FakeUser&, const FakeRequest&) {
  return json_reply(200, {{"regions", {"eu", "us", "ap"}}, {"default_regions", {"eu", "us"}}});
}

// Creates every folder of the paths under parent; answers the ids and the files already there.
FakeReply ensure_folders(ApiContext& ctx, const FakeUser& user, const FakeRequest& r) {
  // Non-throwing parse: malformed JSON becomes a discarded value, which fails is_object and gets
  // 400.
  const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array()) {
    return json_error(400, "paths required");
  }
  const std::string parent = body.value("parent", std::string());
  nlohmann::json folders = nlohmann::json::object();
  // ids starts with parent itself, so existing also lists the files directly under parent, even
  // when parent is empty.
  std::set<std::string> ids{parent};
  for (const nlohmann::json& p : body["paths"]) {
    if (!p.is_string()) continue;
    const std::string path = p.get<std::string>();
    std::string at = parent;
    std::string sofar;
    std::size_t start = 0;
    // Takes one part per slash; the last part ends at path.size(), after which start passes the
    // size and the loop stops. Empty parts are skipped, so "a//b/" yields the keys "a" and "a/b".
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string part = path.substr(start, slash - start);
      start = slash + 1;
      if (part.empty()) continue;
      sofar += (sofar.empty() ? "" : "/") + part;
      std::string found;
      // Reuse matches the exact name and type folder, not the case-insensitive check; if several
      // match, the last one listed wins. Otherwise a folder is made under the current level, and
      // later parts nest inside it.
      for (const FakeNode& n : ctx.state.children(at, user.id)) {
        if (n.type == "folder" && n.name == part) found = n.id;
      }
      at = found.empty() ? add_folder(ctx, user, at, part) : found;
      // Keys are the cumulative path, so paths sharing a prefix map that prefix to the same id.
      folders[sofar] = at;
      ids.insert(at);
    }
  }
  nlohmann::json existing = nlohmann::json::object();
  for (const std::string& id : ids) {
    nlohmann::json files = nlohmann::json::array();
    for (const FakeNode& n : ctx.state.children(id, user.id)) {
      // Each existing file is a two-element array [name, size].
      if (n.type == "file") files.push_back({n.name, n.size});
    }
    existing[id] = std::move(files);
  }
  return json_reply(200, {{"folders", std::move(folders)}, {"existing", std::move(existing)}});
}

FakeReply upload_url(ApiContext& ctx, const FakeUser&, const FakeRequest&) {
  // A fresh random key per call and nothing is recorded, so finalize-upload relies only on what
  // storage holds under the key.
  const std::string key = "staging/" + random_hex(16);
  return json_reply(200, {{"key", key}, {"url", ctx.signer.presign("PUT", kUploadBucket, key)}});
}

FakeReply finalize_upload(ApiContext& ctx, FakeDownloads& downloads, const FakeUser& user,
                          const FakeRequest& r) {
  const auto fields = body_fields(r);
  const std::string key = form_field(fields, "key");
  // Keys outside staging/, such as the ingest/ fragment keys, get the same 400 as a missing
  // object.
  const std::optional<StoredObject> object =
      key.starts_with("staging/") ? ctx.objects.get(kUploadBucket, key) : std::nullopt;
  if (!object) return json_error(400, "nothing was uploaded under that key");
  const std::string name = form_field(fields, "name");
  if (name.empty()) return json_error(400, "name required");
  FakeNode node;
  node.type = "file";
  node.parent = form_field(fields, "parent");
  node.owner = user.id;
  // Unlike folder, a clash never fails here: the name gets " (n)" before its extension.
  node.name = free_name(ctx, node.parent, user.id, name, true);
  node.size = object->bytes.size();
  node.content_type = form_field(fields, "content_type");
  node.sha256 = sha256_of(object->bytes);
  node.created_at = static_cast<std::int64_t>(std::time(nullptr));
  const std::string id = ctx.state.add_node(node);
  // The staging object is removed only after the node exists, so a second finalise of the same key
  // finds nothing and gets 400.
  ctx.objects.remove(kUploadBucket, key);
  // Registers the bytes under the new node id so the download routes can serve them back.
  downloads.add_file(id, object->bytes, FakePlanOptions{});
  return json_reply(200, node_reply(node, id));
}

}  // namespace

std::vector<ApiRoute> transfer_routes(FakeDownloads& downloads) {
  // Wraps a handler with the session check: 401 without a signed-in user, otherwise the handler
  // gets the user.
  auto signed_in = [](auto handler) {
    return [handler](ApiContext& ctx, const FakeRequest& r) {
      const std::optional<FakeUser> user = signed_in_user(ctx, r);
      if (!user) return json_error(401, "not signed in");
      return handler(ctx, *user, r);
    };
  };
  return {
      {"GET", std::string(kVerifyPrefix), true, signed_in(verify)},
      {"POST", "/api/folder", false, signed_in(folder)},
      {"GET", "/api/regions", false, signed_in(regions)},
      {"POST", "/api/ensure-folders", false, signed_in(ensure_folders)},
      {"POST", "/api/upload-url", false, signed_in(upload_url)},
      {"POST", "/api/finalize-upload", false,
       signed_in([&downloads](ApiContext& c, const FakeUser& u, const FakeRequest& r) {
         return finalize_upload(c, downloads, u, r);
       })},
  };
}

}  // namespace orvanta::testing
