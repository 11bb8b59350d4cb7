// Managing items: POST /api/rename and /api/move (409 with a free name to suggest, Keep both
// takes it, a folder never moves into itself), /api/delete and /api/restore (Trash; 409 when
// the name is taken again where it returns), /api/erase (counts, or queued for the background),
// and GET /api/folders. A node's `refuse` entry makes a route answer its scripted failure.
#include <algorithm>
#include <ctime>
#include <set>

#include "fake_service/api_service.h"
#include "fake_service/form.h"

namespace orvanta::testing {
namespace {

// Trash keeps an item this many days: purge_at is deleted_at + 30 × 86400 = deleted_at + 2592000
// seconds.
constexpr std::int64_t kTrashDays = 30;

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Whether a live sibling other than `self` already has the name (any letter case).
bool taken(ApiContext& ctx, const std::string& parent, const std::string& owner,
           const std::string& name, const std::string& self) {
  // Trashed siblings do not block a name, and the comparison ignores letter case, so "Report"
  // clashes with "report".
  for (const FakeNode& n : ctx.state.children(parent, owner)) {
    if (n.id != self && n.deleted_at == 0 && lower_case(n.name) == lower_case(name)) return true;
  }
  return false;
}

// "a.txt" -> "a (2).txt" (folders: "a (2)"), the first form not yet taken.
std::string free_name(ApiContext& ctx, const FakeNode& node, const std::string& parent,
                      const std::string& name) {
  // Only files split, at the last dot, and not when that dot is the first character. ".env" gives
  // ".env (2)", "a.tar.gz" gives "a.tar (2).gz", and a folder "v1.2" gives "v1.2 (2)".
  const auto dot = node.type == "file" ? name.rfind('.') : std::string::npos;
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  // Counting upwards from 2 always ends, since a parent has finitely many children.
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(ctx, parent, node.owner, candidate, node.id)) return candidate;
  }
}

FakeReply clash(const std::string& name, const std::string& suggestion) {
  return json_reply(409, {{"error",
                           {{"message", "An item named “" + name + "” already exists here."},
                            {"suggestion", suggestion}}}});
}

// The person's own node named by the form, or the reply that refuses it: not signed in, no
// such item, or the failure the test scripted for this route.
struct Target {
  std::optional<FakeUser> user;
  std::optional<FakeNode> node;
  std::map<std::string, std::string> fields;
  std::optional<FakeReply> refusal;
};

// Checks run in order: a session (401), then a node the caller owns (404, shared items included),
// then a scripted refusal for this route. The refusal's error text is parsed as JSON with
// exceptions turned off.
Target target(ApiContext& ctx, const FakeRequest& r, const std::string& route) {
  Target t;
  t.user = signed_in_user(ctx, r);
  if (!t.user) {
    t.refusal = json_error(401, "not signed in");
    return t;
  }
  t.fields = body_fields(r);
  t.node = ctx.state.node(form_field(t.fields, "node_id"));
  if (!t.node || t.node->owner != t.user->id) {
    t.refusal = json_error(404, "That item doesn't exist or was deleted.");
    return t;
  }
  if (auto it = t.node->refuse.find(route); it != t.node->refuse.end()) {
    t.refusal = json_reply(it->second.first,
                           {{"error", nlohmann::json::parse(it->second.second, nullptr, false)}});
  }
  return t;
}

// The node and everything under it.
std::vector<FakeNode> subtree(ApiContext& ctx, const FakeNode& top) {
  // Breadth-first by index, not by iterator, because push_back may reallocate the vector during
  // the walk. Trashed children are included as children() returns them.
  std::vector<FakeNode> out{top};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].type != "folder") continue;
    for (FakeNode& child : ctx.state.children(out[i].id, out[i].owner)) out.push_back(child);
  }
  return out;
}

FakeReply rename(ApiContext& ctx, const FakeRequest& r) {
  Target t = target(ctx, r, "rename");
  if (t.refusal) return *t.refusal;
  std::string name = form_field(t.fields, "name");
  // An empty name or one containing a slash is refused before any clash check.
  if (name.empty() || name.find('/') != std::string::npos)
    return json_error(400, "That name isn't allowed.");
  // On a clash the reply is 409 with a free name, unless on_conflict is keep-both, which takes
  // that name. Changing only the letter case of the item's own name passes, since taken skips the
  // node itself.
  if (taken(ctx, t.node->parent, t.node->owner, name, t.node->id)) {
    const std::string suggestion = free_name(ctx, *t.node, t.node->parent, name);
    if (form_field(t.fields, "on_conflict") != "keep-both") return clash(name, suggestion);
    name = suggestion;
  }
  ctx.state.update_node(t.node->id, [&](FakeNode& n) { n.name = name; });
  return json_reply(200, {{"id", t.node->id}, {"name", name}});
}

FakeReply move(ApiContext& ctx, const FakeRequest& r) {
  Target t = target(ctx, r, "move");
  if (t.refusal) return *t.refusal;
  const std::string to = form_field(t.fields, "new_parent");
  // An empty new_parent moves the item to the top level and skips the folder checks.
  if (!to.empty()) {
    const std::optional<FakeNode> folder = ctx.state.node(to);
    if (!folder || folder->type != "folder" || folder->owner != t.user->id ||
        folder->deleted_at != 0) {
      return json_error(404, "That folder doesn't exist or was deleted.");
    }
    // A folder cannot go into itself or anything under it.
    std::optional<FakeNode> at = folder;
    // Walks up from the destination. Reaching the moved node means the destination is that node or
    // lies under it. The walk stops after 4096 steps.
    for (int depth = 0; at && depth < 4096; ++depth) {
      if (at->id == t.node->id) return json_error(400, "A folder can't be moved into itself.");
      at = at->parent.empty() ? std::nullopt : ctx.state.node(at->parent);
    }
  }
  std::string name = t.node->name;
  if (taken(ctx, to, t.node->owner, name, t.node->id)) {
    const std::string suggestion = free_name(ctx, *t.node, to, name);
    if (form_field(t.fields, "on_conflict") != "keep-both") return clash(name, suggestion);
    name = suggestion;
  }
  ctx.state.update_node(t.node->id, [&](FakeNode& n) {
    n.parent = to;
    n.name = name;
  });
  // The reconciliation errors are whatever the test scripted on the node.
  return json_reply(200, {{"id", t.node->id},
                          {"name", name},
                          {"reconciliation", {{"errors", t.node->move_reconcile_errors}}}});
}

FakeReply to_trash(ApiContext& ctx, const FakeRequest& r) {
  Target t = target(ctx, r, "delete");
  if (t.refusal) return *t.refusal;
  // Only the chosen node gets deleted_at. Its contents keep theirs at zero and count as trashed
  // through it.
  if (t.node->deleted_at != 0) return json_error(400, "That item is already in Trash.");
  ctx.state.update_node(t.node->id, [](FakeNode& n) {
    n.deleted_at = now();
    n.purge_at = n.deleted_at + kTrashDays * 86400;
  });
  return json_reply(200, {{"ok", true}});
}

FakeReply restore(ApiContext& ctx, const FakeRequest& r) {
  Target t = target(ctx, r, "restore");
  if (t.refusal) return *t.refusal;
  if (t.node->deleted_at == 0) return json_error(400, "That item isn't in Trash.");
  if (t.node->erasing) return json_error(409, "That item is being erased.");
  // Back where it was, or to the top when that folder is gone or in Trash itself.
  std::string parent = t.node->parent;
  // Only the direct parent is checked. A missing or trashed parent sends the item to the top
  // level.
  if (!parent.empty()) {
    const std::optional<FakeNode> up = ctx.state.node(parent);
    if (!up || up->deleted_at != 0) parent.clear();
  }
  // Unlike rename and move, restore gives no suggestion: a name taken at the destination refuses
  // the restore.
  if (taken(ctx, parent, t.node->owner, t.node->name, t.node->id)) {
    return json_reply(409, {{"error", "An item named “" + t.node->name + "” is already there."},
                            {"detail", "Rename or move that item first, then restore this one."}});
  }
  ctx.state.update_node(t.node->id, [&](FakeNode& n) {
    n.parent = parent;
    n.deleted_at = 0;
    n.purge_at = 0;
  });
  return json_reply(200, {{"ok", true}});
}

FakeReply erase(ApiContext& ctx, const FakeRequest& r) {
  Target t = target(ctx, r, "erase");
  if (t.refusal) return *t.refusal;
  const std::vector<FakeNode> all = subtree(ctx, *t.node);
  // A queued erase removes nothing. It marks only the top node as erasing and puts it in Trash if
  // it was live, leaving purge_at unchanged.
  if (t.node->erase_queues) {
    ctx.state.update_node(t.node->id, [&](FakeNode& n) {
      n.erasing = true;
      if (n.deleted_at == 0) n.deleted_at = now();
    });
    return json_reply(200, {{"queued", true}});
  }
  std::size_t files = 0;
  std::size_t grants = 0;
  std::set<std::string> ids;
  for (const FakeNode& n : all) {
    ids.insert(n.id);
    if (n.type == "file") ++files;
    grants += n.shares.size();
  }
  ctx.state.remove_nodes_where([&](const FakeNode& n) { return ids.contains(n.id); });
  // A negative scripted count counts as 0, and revoked grants never drop below 0. 5 grants with 2
  // failures report 3 revoked; 1 grant with 3 failures reports 0 revoked and 3 errors.
  const auto failed = static_cast<std::size_t>(std::max(0, t.node->erase_revoke_errors));
  return json_reply(200, {{"ok", true},
                          {"erased_files", files},
                          {"grants_revoked", grants - std::min(grants, failed)},
                          {"revoke_errors", failed}});
}

FakeReply folders(ApiContext& ctx, const FakeRequest& r) {
  const std::optional<FakeUser> user = signed_in_user(ctx, r);
  if (!user) return json_error(401, "not signed in");
  const std::vector<FakeNode> live = ctx.state.nodes_where([&](const FakeNode& n) {
    return n.owner == user->id && n.type == "folder" && n.deleted_at == 0;
  });
  nlohmann::json out = nlohmann::json::array();
  for (const FakeNode& n : live) {
    // A folder under a trashed one is in Trash too.
    bool trashed = false;
    // A live folder with any trashed ancestor is left out too; the walk stops after 4096 steps.
    std::optional<FakeNode> up = n.parent.empty() ? std::nullopt : ctx.state.node(n.parent);
    for (int depth = 0; up && !trashed && depth < 4096; ++depth) {
      trashed = up->deleted_at != 0;
      up = up->parent.empty() ? std::nullopt : ctx.state.node(up->parent);
    }
    if (!trashed) out.push_back({{"id", n.id}, {"parent", n.parent}, {"name", n.name}});
  }
  return json_reply(200, {{"root", ""}, {"folders", std::move(out)}});
}

}  // namespace

std::vector<ApiRoute> manage_routes() {
  return {{"POST", "/api/rename", false, rename},   {"POST", "/api/move", false, move},
          {"POST", "/api/delete", false, to_trash}, {"POST", "/api/restore", false, restore},
          {"POST", "/api/erase", false, erase},     {"GET", "/api/folders", false, folders}};
}

}  // namespace orvanta::testing
