// Folder listings: GET /api/tree?folder={id}, the signed-in person's own tree. The empty id
// is the top of their files.
#include "fake_service/api_service.h"

namespace orvanta::testing {

namespace {

nlohmann::json node_json(const FakeNode& node, const FakeUser& owner) {
  nlohmann::json out = {
      {"id", node.id},
      {"type", node.type},
      {"name", node.name},
      {"owner", node.owner},
      {"owner_name", owner.name},
      {"parent", node.parent},
      {"access", "co-owner"},
      {"created_at", node.created_at},
      {"shared_with", nlohmann::json::array()},
      {"invited", nlohmann::json::array()},
  };
  if (node.type == "file") {
    out["size"] = node.size;
    out["content_type"] = node.content_type;
    out["sha256"] = node.sha256;
  }
  return out;
}

FakeReply tree(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  std::string folder_id = query_param(request.query, "folder").value_or("");

  nlohmann::json crumbs = nlohmann::json::array();
  if (!folder_id.empty()) {
    auto folder = context.state.node(folder_id);
    if (!folder || folder->type != "folder" || folder->owner != user->id) {
      return json_error(404, "That folder doesn't exist or was deleted.");
    }
    // Walk up to the top; the chain is short and never loops in trees this fake builds.
    for (auto at = folder; at;
         at = at->parent.empty() ? std::nullopt : context.state.node(at->parent)) {
      crumbs.insert(crumbs.begin(), nlohmann::json{{"id", at->id}, {"name", at->name}});
      if (crumbs.size() > 256) break;
    }
  }
  crumbs.insert(crumbs.begin(), nlohmann::json{{"id", ""}, {"name", "My Files"}});

  nlohmann::json children = nlohmann::json::array();
  for (const auto& node : context.state.children(folder_id, user->id)) {
    children.push_back(node_json(node, *user));
  }
  return json_reply(
      200, {
               {"folder",
                nlohmann::json{{"id", folder_id}, {"owner", user->id}, {"access", "co-owner"}}},
               {"breadcrumbs", std::move(crumbs)},
               {"children", std::move(children)},
           });
}

}  // namespace

std::vector<ApiRoute> listing_routes() {
  return {{"GET", "/api/tree", false, tree}};
}

}  // namespace orvanta::testing
