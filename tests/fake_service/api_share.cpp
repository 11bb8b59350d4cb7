/*
 * Implements the sharing and search endpoints of the fake service on top of ApiState. Each handler
 * checks the session with signed_in_user and reads form or query fields. It then reads and changes
 * nodes through ApiState's copy-returning and update calls. Access is worked out by walking a
 * node's parent chain (visible_access, below), and share and unshare act only for an owner or
 * co-owner via shareable. FakeShares guards the test's failure script and the record list with its
 * own mutex, and handlers copy the script once per request. routes captures this, so the
 * FakeShares object must outlive the routes it returns.
 */
#include "fake_service/api_share.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <variant>

#include "fake_service/form.h"
#include "fake_service/presigner.h"

namespace orvanta::testing {

namespace {

// Splits on commas and drops empty items, so "a,,b," gives {"a","b"} and an empty text gives
// nothing; nothing is trimmed, so "a, b" keeps " b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Exact, case-sensitive match; addresses are lower-cased by the callers before they are compared
// with the script or the invited list.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One address: some text, an at sign, a dot after it, nothing that separates or quotes.
bool plain_address(std::string_view email) {
  if (email.find_first_of(",;<>\" \t\r\n") != std::string_view::npos) return false;
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const auto dot = email.find('.', at + 2);
  return dot != std::string_view::npos && dot + 1 < email.size();
}

// A missing field gives 0, and so does text that doesn't start with a number, because from_chars
// leaves value untouched on failure; "12x" gives 12.
std::int64_t seconds_of(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) return 0;
  std::int64_t value = 0;
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
  return value;
}

// The access the viewer has to a node through a share of it or of a folder above it; the
// owner's is "co-owner"; empty when the viewer cannot see it or it lies in Trash.
std::string visible_access(ApiState& state, const FakeNode& node, const FakeUser& viewer) {
  // The owner starts as co-owner; for anyone else the first share found walking upward wins, so a
  // share on the node itself beats one on a folder above.
  std::string access = node.owner == viewer.id ? "co-owner" : "";
  std::optional<FakeNode> at = node;
  // The depth cap bounds the walk, so a parent chain that loops still ends, keeping whatever
  // access was found by then.
  for (int depth = 0; at && depth < 256; ++depth) {
    // The Trash check runs before any return, so a deleted node, or one under a deleted folder, is
    // hidden even from its owner.
    if (at->deleted_at != 0) return {};
    if (access.empty()) {
      if (auto share = at->shares.find(viewer.id); share != at->shares.end())
        access = share->second;
    }
    // A parent id that is not stored ends the walk as if the top had been reached.
    at = at->parent.empty() ? std::nullopt : state.node(at->parent);
  }
  return access;
}

bool below(ApiState& state, const FakeNode& node, std::string_view folder) {
  // Starts at the parent, so a node is never below itself; the Trash state is not looked at here.
  std::optional<FakeNode> at = node.parent.empty() ? std::nullopt : state.node(node.parent);
  for (int depth = 0; at && depth < 256; ++depth) {
    if (at->id == folder) return true;
    at = at->parent.empty() ? std::nullopt : state.node(at->parent);
  }
  return false;
}

// The node the person may share (their own, or one they co-own), else the reply to send.
std::variant<FakeNode, FakeReply> shareable(ApiContext& context, const FakeUser& user,
                                            const std::string& node_id) {
  auto node = context.state.node(node_id);
  // A missing item and one the person cannot see get the same 404, so the reply doesn't tell them
  // apart.
  if (!node || visible_access(context.state, *node, user).empty()) {
    return json_error(404, "That item doesn't exist or was deleted.");
  }
  // View or download access gets past the 404 above but is refused here with 403.
  if (visible_access(context.state, *node, user) != "co-owner") {
    return json_error(403, "Only the owner or a co-owner can share this.");
  }
  return *node;
}

// A file counts as 1. A folder counts every stored file whose ancestor chain reaches it, whatever
// its owner. nodes_where returns copies and releases the state's lock before below looks up
// ancestors, which takes that lock again.
std::size_t files_under(ApiState& state, const FakeNode& node) {
  if (node.type == "file") return 1;
  std::size_t count = 0;
  for (const FakeNode& n : state.nodes_where([](const FakeNode& n) { return n.type == "file"; })) {
    if (below(state, n, node.id)) ++count;
  }
  return count;
}

}  // namespace

void FakeShares::set_script(FakeShareScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// Returns a copy, so a handler keeps one consistent script even if a test replaces it mid-request.
FakeShareScript FakeShares::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::vector<FakeShareRecord> FakeShares::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// records() copies the list under the lock, and the JSON is built afterwards without holding it.
nlohmann::json FakeShares::records_json() const {
  nlohmann::json out = nlohmann::json::array();
  for (const FakeShareRecord& r : records()) {
    out.push_back({{"tx", r.tx},
                   {"node_id", r.node_id},
                   {"kind", r.kind},
                   {"grantee", r.grantee},
                   {"level", r.level},
                   {"starts_at", r.starts_at},
                   {"expires_at", r.expires_at},
                   {"serve_unmarked", r.serve_unmarked}});
  }
  return out;
}

// Missing keys fall back to empty lists and false; nlohmann's value throws when a key is present
// with the wrong type.
FakeShareScript FakeShares::script_of(const nlohmann::json& j) {
  using List = std::vector<std::string>;
  FakeShareScript s;
  s.grant_failed = j.value("grant_failed", List{});
  s.invite_failed = j.value("invite_failed", List{});
  s.email_failed = j.value("email_failed", List{});
  s.revoke_failed = j.value("revoke_failed", List{});
  s.withdraw_failed = j.value("withdraw_failed", List{});
  s.search_ignores_folder = j.value("search_ignores_folder", false);
  return s;
}

FakeReply FakeShares::share(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  const auto fields = body_fields(request);
  // Checks run in the order session (401), item (404/403), level, window and recipients (400), and
  // nothing changes until all of them pass.
  auto target = shareable(context, *user, form_field(fields, "node_id"));
  if (auto* refusal = std::get_if<FakeReply>(&target)) return *refusal;
  const FakeNode node = std::get<FakeNode>(target);
  const std::string level = form_field(fields, "share_type");
  if (level != "view" && level != "download" && level != "co-owner") {
    return json_error(400, "share_type must be view, download or co-owner");
  }
  const std::int64_t starts = seconds_of(fields, "starts_at");
  const std::int64_t expires = seconds_of(fields, "expires_at");
  // The window is checked only when both ends are sent: starts_at=100 with expires_at=100 is
  // refused, while either end alone passes.
  if (starts != 0 && expires != 0 && starts >= expires) {
    return json_error(400, "The start time must be before the expiry.");
  }
  const std::vector<std::string> grantees = split_list(form_field(fields, "grantee"));
  const std::vector<std::string> emails = split_list(form_field(fields, "email"));
  if (grantees.empty() && emails.empty()) return json_error(400, "nobody to share with");

  const FakeShareScript s = script();
  // One transaction id per request, shared by every record it makes; the reply carries it only
  // when at least one record was made.
  const std::string tx = "0x" + random_hex(32);
  FakeShareRecord base{tx,    node.id, "",      "",
                       level, starts,  expires, form_field(fields, "serve_unmarked") == "true"};
  std::vector<FakeShareRecord> made;
  // Assigning into shares overwrites any earlier level for that user, so sharing again changes the
  // level rather than adding an entry.
  auto grant = [&](const std::string& user_id) {
    context.state.update_node(node.id, [&](FakeNode& n) { n.shares[user_id] = level; });
  };
  std::size_t granted = 0;
  std::size_t failed = 0;
  for (const std::string& id : grantees) {
    // An unknown id, the owner or a scripted failure each add to failed and make no record;
    // repeated ids are not merged.
    if (!context.state.user(id) || id == node.owner || contains(s.grant_failed, id)) {
      ++failed;
      continue;
    }
    grant(id);
    FakeShareRecord r = base;
    r.kind = "user";
    r.grantee = id;
    made.push_back(std::move(r));
    ++granted;
  }
  std::size_t emailed = 0;
  nlohmann::json invite_failed = nlohmann::json::array();
  nlohmann::json email_failed = nlohmann::json::array();
  for (const std::string& raw : emails) {
    // The lower-cased address is what is checked, stored and recorded; invite_failed echoes the
    // address as it was sent.
    const std::string email = lower_case(raw);
    if (!plain_address(email)) {
      invite_failed.push_back({{"email", raw}, {"error", "not a valid email address"}});
      continue;
    }
    // A scripted invitation failure stops before any grant or invitation is made.
    if (contains(s.invite_failed, email)) {
      invite_failed.push_back({{"email", raw}, {"error", "invitation could not be created"}});
      continue;
    }
    // An address with an account gets the grant; one without gets an invitation. The reply
    // says neither.
    if (auto person = context.state.user_by_email(email); person && person->id != node.owner) {
      grant(person->id);
    } else {
      // The invited list stays free of duplicates; the owner's own address also lands here, since
      // the grant branch excludes the owner.
      context.state.update_node(node.id, [&](FakeNode& n) {
        if (!contains(n.invited, email)) n.invited.push_back(email);
      });
    }
    FakeShareRecord r = base;
    r.kind = "email";
    r.grantee = email;
    made.push_back(std::move(r));
    // A scripted e-mail failure still keeps the grant or invitation and its record; only the count
    // it lands in differs.
    if (contains(s.email_failed, email))
      email_failed.push_back(email);
    else
      ++emailed;
  }
  {
    // Records are appended in one locked step after every change, so records() never shows part of
    // a request.
    std::lock_guard lock(mutex_);
    for (auto& r : made) records_.push_back(std::move(r));
  }
  nlohmann::json reply = {{"granted", granted},
                          {"emailed", emailed},
                          {"failed", failed},
                          {"invite_failed", std::move(invite_failed)},
                          {"email_failed", std::move(email_failed)}};
  if (!made.empty()) reply["tx"] = tx;
  return json_reply(200, reply);
}

// Passes the same 401/404/403 checks as share before anything else.
FakeReply FakeShares::unshare(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  const auto fields = body_fields(request);
  auto target = shareable(context, *user, form_field(fields, "node_id"));
  if (auto* refusal = std::get_if<FakeReply>(&target)) return *refusal;
  const FakeNode node = std::get<FakeNode>(target);
  const FakeShareScript s = script();

  // An email field picks the withdrawal path even when a grantee is sent as well.
  if (fields.contains("email")) {
    const std::string email = lower_case(form_field(fields, "email"));
    if (!contains(node.invited, email))
      return json_error(404, "No pending invitation for that address.");
    if (contains(s.withdraw_failed, email))
      return json_error(500, "Couldn't withdraw the invitation.");
    context.state.update_node(node.id, [&](FakeNode& n) {
      n.invited.erase(std::remove(n.invited.begin(), n.invited.end(), email), n.invited.end());
    });
    return json_reply(200, {{"withdrawn", email}});
  }
  const std::string grantee = form_field(fields, "grantee");
  if (grantee.empty()) return json_error(400, "grantee or email is required");
  std::vector<std::string> who;
  // "*" takes every direct share on this node only; shares on folders above it are left in place.
  if (grantee == "*") {
    for (const auto& [id, level] : node.shares) who.push_back(id);
  } else if (node.shares.contains(grantee)) {
    who.push_back(grantee);
  } else {
    return json_error(404, "That person has no direct share on this item.");
  }
  std::size_t revoked = 0;
  std::size_t failed = 0;
  for (const std::string& id : who) {
    // A failed revocation keeps the share for a retry.
    if (contains(s.revoke_failed, id)) {
      ++failed;
      continue;
    }
    context.state.update_node(node.id, [&](FakeNode& n) { n.shares.erase(id); });
    ++revoked;
  }
  // Scales by people: revoking 2 people on a folder holding 3 files reports 6.
  nlohmann::json reply = {{"people_revoked", revoked},
                          {"files_revoked", revoked * files_under(context.state, node)}};
  // Each call with a revocation gets a fresh id; a call that revokes nobody has none.
  if (revoked > 0) reply["tx"] = "0x" + random_hex(32);
  if (failed > 0) reply["people_failed"] = failed;
  return json_reply(200, reply);
}

FakeReply FakeShares::search(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  const std::string needle = lower_case(query_param(request.query, "q").value_or(""));
  const std::string limit_text = query_param(request.query, "limit").value_or("");
  // An absent or unparsable limit stays SIZE_MAX, meaning no limit; "0" yields no results.
  std::size_t limit = SIZE_MAX;
  if (!limit_text.empty())
    std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
  // When the script says so, the folder parameter is dropped, so the search is unscoped and the
  // reply's folder is null.
  std::string folder =
      script().search_ignores_folder ? "" : query_param(request.query, "folder").value_or("");
  if (!folder.empty()) {
    auto at = context.state.node(folder);
    if (!at || at->type != "folder" || visible_access(context.state, *at, *user).empty()) {
      return json_error(404, "That folder doesn't exist or was deleted.");
    }
  }
  nlohmann::json results = nlohmann::json::array();
  // A query shorter than two characters answers 200 with no results.
  if (needle.size() >= 2) {
    // nodes_where holds the state's lock: the ancestors are looked up afterwards.
    std::vector<FakeNode> named = context.state.nodes_where(
        [&](const FakeNode& n) { return lower_case(n.name).find(needle) != std::string::npos; });
    // Folders come first, then names in byte order; the stable sort keeps id order among equal
    // names.
    std::stable_sort(named.begin(), named.end(), [](const FakeNode& a, const FakeNode& b) {
      if (a.type != b.type) return a.type == "folder";
      return a.name < b.name;
    });
    for (const FakeNode& n : named) {
      // The limit counts kept results, not candidates, so hidden or out-of-folder nodes don't use
      // it up.
      if (results.size() >= limit) break;
      const std::string access = visible_access(context.state, n, *user);
      if (access.empty() || (!folder.empty() && !below(context.state, n, folder))) continue;
      results.push_back(node_json(context, n, *user, access));
    }
  }
  return json_reply(
      200, {{"results", std::move(results)},
            {"folder", folder.empty() ? nlohmann::json(nullptr) : nlohmann::json(folder)}});
}

std::vector<ApiRoute> FakeShares::routes() {
  auto users = [](ApiContext& context, const FakeRequest& request) -> FakeReply {
    auto user = signed_in_user(context, request);
    if (!user) return json_error(401, "not signed in");
    const std::string needle = lower_case(query_param(request.query, "q").value_or(""));
    nlohmann::json results = nlohmann::json::array();
    // An empty query returns no accounts rather than all of them.
    if (!needle.empty()) {
      // Excludes the caller and matches the query as a case-insensitive substring of either the
      // name or the address.
      for (const FakeUser& other : context.state.users_where([&](const FakeUser& u) {
             return u.id != user->id && (lower_case(u.name).find(needle) != std::string::npos ||
                                         lower_case(u.email).find(needle) != std::string::npos);
           })) {
        std::string initials;
        // Takes the first byte of each word up to two, so "Ada Lovelace King" gives "AL".
        for (std::size_t i = 0; i < other.name.size() && initials.size() < 2; ++i) {
          if (i == 0 || other.name[i - 1] == ' ') initials += other.name[i];
        }
        results.push_back({{"id", other.id},
                           {"name", other.name},
                           {"email", other.email},
                           {"initials", initials},
                           {"grad", {"#5b6cff", "#37c6c0"}}});
      }
    }
    return json_reply(200, {{"results", std::move(results)}});
  };
  return {{"POST", "/api/share", false,
           [this](ApiContext& c, const FakeRequest& r) { return share(c, r); }},
          {"POST", "/api/unshare", false,
           [this](ApiContext& c, const FakeRequest& r) { return unshare(c, r); }},
          {"GET", "/api/search", false,
           [this](ApiContext& c, const FakeRequest& r) { return search(c, r); }},
          {"GET", "/api/users/search", false, users}};
}

}  // namespace orvanta::testing
