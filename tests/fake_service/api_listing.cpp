// Listings: GET /api/tree?folder={id} (the person's own tree, a folder shared with them, or a
// trashed folder of their own, read-only), /api/shared, /api/shared-by-me, /api/recent,
// /api/trash, and POST /api/empty-trash (complete, or queued for the background erase).
#include <algorithm>
#include <ctime>

#include "fake_service/api_service.h"

namespace orvanta::testing {

namespace {

// Upper-cased first letters of at most two words, split only at spaces. "ada mary lovelace" gives
// "AM", " x" gives "X", and an empty name gives an empty text.
std::string initials_of(std::string_view name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == ' ') {
      start = true;
    } else if (start && out.size() < 2) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    }
  }
  return out;
}

}  // namespace

// The access field follows a fixed order: co-owner for the owner, otherwise a direct share of this
// node, then inherited_access, then download when both are empty.
nlohmann::json node_json(ApiContext& context, const FakeNode& node, const FakeUser& viewer,
                         std::string_view inherited_access) {
  const std::optional<FakeUser> owner = context.state.user(node.owner);
  std::string access = "co-owner";
  if (node.owner != viewer.id) {
    auto share = node.shares.find(viewer.id);
    access = share != node.shares.end() ? share->second : std::string(inherited_access);
    if (access.empty()) access = "download";
  }
  nlohmann::json shared_with = nlohmann::json::array();
  // One entry per direct share. A user the state no longer knows gets an empty name and empty
  // initials. grad, via and the date fields are fixed placeholders.
  for (const auto& [user_id, share_access] : node.shares) {
    const std::optional<FakeUser> person = context.state.user(user_id);
    const std::string name = person ? person->name : "";
    shared_with.push_back({{"id", user_id},
                           {"name", name},
                           {"initials", initials_of(name)},
                           {"grad", "#5b6cff"},
                           {"inherited", false},
                           {"via", nullptr},
                           {"share_type", share_access},
                           {"not_before", nullptr},
                           {"not_after", nullptr},
                           {"tx", nullptr}});
  }
  nlohmann::json invited = nlohmann::json::array();
  for (const std::string& email : node.invited) invited.push_back({{"email", email}});
  nlohmann::json out = {
      {"id", node.id},
      {"type", node.type},
      {"name", node.name},
      {"owner", node.owner},
      {"owner_name", owner ? owner->name : ""},
      {"parent", node.parent},
      {"access", access},
      {"created_at", node.created_at},
      {"shared_with", std::move(shared_with)},
      {"invited", std::move(invited)},
  };
  // Optional fields appear only when set: org_id when non-empty, file details for files, opened_at
  // when non-zero, and deleted_at with purge_at for trashed nodes.
  if (!node.org_id.empty()) out["org_id"] = node.org_id;
  if (node.type == "file") {
    out["size"] = node.size;
    out["content_type"] = node.content_type;
    out["sha256"] = node.sha256;
    out["frags"] = node.frags;
  }
  if (node.opened_at != 0) out["opened_at"] = node.opened_at;
  if (node.deleted_at != 0) {
    out["deleted_at"] = node.deleted_at;
    out["purge_at"] = node.purge_at;
  }
  if (node.erasing) {
    nlohmann::json erasing = nlohmann::json::object();
    // A negative erase_remaining leaves the count out, so erasing can be an empty object.
    if (node.erase_remaining >= 0) erasing["remaining"] = node.erase_remaining;
    if (!node.erase_error.empty()) erasing["error"] = node.erase_error;
    out["erasing"] = std::move(erasing);
  }
  return out;
}

namespace {

// The access the viewer has to a folder through a share of it or of a folder above it.
std::string shared_access(ApiContext& context, const FakeNode& folder, const FakeUser& viewer) {
  // The nearest share wins: the folder's own, then each parent's in turn, at most 256 levels up.
  // An empty result means no share reaches the viewer.
  std::optional<FakeNode> at = folder;
  for (int depth = 0; at && depth < 256; ++depth) {
    if (auto share = at->shares.find(viewer.id); share != at->shares.end()) return share->second;
    at = at->parent.empty() ? std::nullopt : context.state.node(at->parent);
  }
  return {};
}

FakeReply tree(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // With no folder parameter the tree is the signed-in user's top level, with owner their id and
  // access co-owner.
  std::string folder_id = query_param(request.query, "folder").value_or("");

  nlohmann::json crumbs = nlohmann::json::array();
  std::string owner = user->id;
  std::string access = "co-owner";
  bool in_trash = false;
  if (!folder_id.empty()) {
    auto folder = context.state.node(folder_id);
    if (!folder || folder->type != "folder") {
      return json_error(404, "That folder doesn't exist or was deleted.");
    }
    if (folder->owner != user->id) {
      access = shared_access(context, *folder, *user);
      // A folder the viewer may not see gets the same 404 as a missing one.
      if (access.empty()) return json_error(404, "That folder doesn't exist or was deleted.");
    }
    owner = folder->owner;
    // Walk up to the top; the chain is short and never loops in trees this fake builds.
    for (auto at = folder; at;
         at = at->parent.empty() ? std::nullopt : context.state.node(at->parent)) {
      // in_trash turns true when the folder or any folder above it is trashed, so browsing inside
      // a trashed tree still lists its contents.
      in_trash = in_trash || at->deleted_at != 0;
      // Inserting at the front while walking up leaves the crumbs ordered top to bottom. "My
      // Files" is prepended after the walk.
      crumbs.insert(crumbs.begin(), nlohmann::json{{"id", at->id}, {"name", at->name}});
      if (crumbs.size() > 256) break;
    }
  }
  crumbs.insert(crumbs.begin(), nlohmann::json{{"id", ""}, {"name", "My Files"}});

  nlohmann::json children = nlohmann::json::array();
  // Children come from the folder owner's tree, so a shared folder lists the sharer's items, each
  // given the access found above as its inherited access.
  for (const auto& node : context.state.children(folder_id, owner)) {
    // A trashed folder lists what it held; a live one leaves out what went to Trash.
    if (!in_trash && node.deleted_at != 0) continue;
    children.push_back(node_json(context, node, *user, access));
  }
  return json_reply(
      200, {
               {"folder", nlohmann::json{{"id", folder_id}, {"owner", owner}, {"access", access}}},
               {"breadcrumbs", std::move(crumbs)},
               {"children", std::move(children)},
           });
}

using Match = std::function<bool(const FakeNode&)>;

FakeReply list_of(ApiContext& context, const FakeRequest& request,
                  const std::function<Match(const FakeUser&)>& match, bool newest_opened_first) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // match turns the signed-in user into the node filter, so each list's filter can close over that
  // user's id.
  std::vector<FakeNode> nodes = context.state.nodes_where(match(*user));
  if (newest_opened_first) {
    // Newest opened first; stable_sort keeps the state's order among equal times.
    std::stable_sort(nodes.begin(), nodes.end(), [](const FakeNode& a, const FakeNode& b) {
      return a.opened_at > b.opened_at;
    });
  } else {
    std::stable_sort(nodes.begin(), nodes.end(), [](const FakeNode& a, const FakeNode& b) {
      // Folders come before files, then names sort in byte order, so upper-case names sort before
      // lower-case ones.
      if (a.type != b.type) return a.type == "folder";
      return a.name < b.name;
    });
  }
  nlohmann::json children = nlohmann::json::array();
  for (const FakeNode& node : nodes) children.push_back(node_json(context, node, *user));
  return json_reply(200, {{"children", std::move(children)}});
}

FakeReply shared(ApiContext& context, const FakeRequest& request) {
  return list_of(
      context, request,
      [](const FakeUser& user) -> Match {
        return [id = user.id](const FakeNode& n) {
          // Only direct shares count here, so items inside a shared folder are not listed.
          return n.deleted_at == 0 && n.owner != id && n.shares.contains(id);
        };
      },
      false);
}

FakeReply shared_by_me(ApiContext& context, const FakeRequest& request) {
  return list_of(
      context, request,
      [](const FakeUser& user) -> Match {
        return [id = user.id](const FakeNode& n) {
          // A pending invite alone is enough to list an item as shared by me.
          return n.deleted_at == 0 && n.owner == id && (!n.shares.empty() || !n.invited.empty());
        };
      },
      false);
}

FakeReply recent(ApiContext& context, const FakeRequest& request) {
  return list_of(
      context, request,
      [](const FakeUser& user) -> Match {
        return [id = user.id](const FakeNode& n) {
          // Only files that were opened at least once, are owned or directly shared, and are not
          // in Trash.
          return n.deleted_at == 0 && n.opened_at != 0 && n.type == "file" &&
                 (n.owner == id || n.shares.contains(id));
        };
      },
      true);
}

// The top of each trashed tree: a node in Trash whose parent is not.
bool trashed_top(ApiState& state, const FakeNode& n, std::string_view owner) {
  // Trashed items under a trashed folder are skipped: trashed folder A holding trashed B lists
  // only A. A parent the state no longer has counts as not trashed.
  if (n.owner != owner || n.deleted_at == 0) return false;
  if (n.parent.empty()) return true;
  const std::optional<FakeNode> parent = state.node(n.parent);
  return !parent || parent->deleted_at == 0;
}

FakeReply trash(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // nodes_where holds the state's lock: look the parents up afterwards.
  std::vector<FakeNode> trashed = context.state.nodes_where(
      [id = user->id](const FakeNode& n) { return n.owner == id && n.deleted_at != 0; });
  std::stable_sort(trashed.begin(), trashed.end(), [](const FakeNode& a, const FakeNode& b) {
    if (a.type != b.type) return a.type == "folder";
    return a.name < b.name;
  });
  nlohmann::json children = nlohmann::json::array();
  for (const FakeNode& node : trashed) {
    if (trashed_top(context.state, node, user->id)) {
      children.push_back(node_json(context, node, *user));
    }
  }
  return json_reply(200, {{"children", std::move(children)}});
}

// Queued when any trashed node is marked `erase_queued` by the test (it then shows as being
// erased until the test finishes it); otherwise erased at once.
FakeReply empty_trash(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  const std::string id = user->id;
  std::vector<FakeNode> trashed = context.state.nodes_where(
      [&](const FakeNode& n) { return n.owner == id && n.deleted_at != 0; });
  // items counts only tops of trashed trees, while files counts every trashed file, nested ones
  // included. Only nodes with their own deleted_at set are counted here and removed below.
  std::size_t items = 0;
  std::size_t files = 0;
  for (const FakeNode& n : trashed) {
    if (trashed_top(context.state, n, id)) ++items;
    if (n.type == "file") ++files;
  }
  // The queued path removes nothing. It marks every trashed node as erasing and reports complete
  // false, with queued holding the top count.
  if (context.state.empty_trash_queued()) {
    for (const FakeNode& n : trashed) {
      context.state.update_node(n.id, [](FakeNode& node) { node.erasing = true; });
    }
    return json_reply(200, {{"complete", false}, {"queued", items}});
  }
  context.state.remove_nodes_where(
      [&](const FakeNode& n) { return n.owner == id && n.deleted_at != 0; });
  return json_reply(200, {{"complete", true}, {"items", items}, {"erased_files", files}});
}

}  // namespace

std::vector<ApiRoute> listing_routes() {
  return {{"GET", "/api/tree", false, tree},
          {"GET", "/api/shared", false, shared},
          {"GET", "/api/shared-by-me", false, shared_by_me},
          {"GET", "/api/recent", false, recent},
          {"GET", "/api/trash", false, trash},
          {"POST", "/api/empty-trash", false, empty_trash}};
}

}  // namespace orvanta::testing
