/*
 * Implements ApiState, the fake service's in-memory store: accounts, sessions, every token ever
 * issued, nodes and invitations kept in maps keyed by id or token. Each member takes the one mutex
 * and hands back copies, so callers never hold references into the maps. Changes go through narrow
 * calls that apply a flag or a callback under the lock. Callbacks given to nodes_where,
 * users_where, update_node, update_user and remove_nodes_where run while the lock is held, so they
 * must not call back into ApiState: std::mutex is not recursive. Also provides random_hex, drawn
 * from OpenSSL's random source.
 */
#include "fake_service/api_state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace orvanta::testing {

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // Throws when OpenSSL cannot supply random bytes; each byte becomes two digits, high half first,
  // so 0xA7 gives "a7".
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {
bool same_email(std::string_view a, std::string_view b) {
  // Compares byte by byte after tolower, so only ASCII letters differ in case; different lengths
  // never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp's time does not depend on where the bytes differ; only a length mismatch returns
  // early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

FakeUser ApiState::add_user(FakeUser user) {
  // The id is made before the lock is taken; an id already stored is replaced whole.
  if (user.id.empty()) user.id = random_hex(16);
  std::lock_guard lock(mutex_);
  users_[user.id] = user;
  return user;
}

std::optional<FakeUser> ApiState::check_login(std::string_view email,
                                              std::string_view password) const {
  std::lock_guard lock(mutex_);
  // Scans in id order, so when two accounts share an address the first whose password also matches
  // wins.
  for (const auto& [id, user] : users_) {
    if (same_email(user.email, email) && same_secret(user.password, password)) return user;
  }
  return std::nullopt;
}

std::optional<FakeUser> ApiState::user(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeOrg> ApiState::orgs_of(const FakeUser& user) {
  if (!user.orgs.empty()) return user.orgs;
  // Static and lock-free; the default id uses the first 12 characters of the user id, so
  // "0123456789abcdef…" gives "org_0123456789ab".
  return {FakeOrg{"org_" + user.id.substr(0, 12), "Orvanta Test", false}};
}

bool ApiState::set_active_org(std::string_view user_id, std::string_view org_id) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return false;
  // Safe to call under the lock, since orgs_of takes none.
  for (const FakeOrg& org : orgs_of(it->second)) {
    if (org.id == org_id) {
      it->second.active_org = std::string(org_id);
      return true;
    }
  }
  return false;
}

void ApiState::add_invite(FakeInvite invite) {
  std::lock_guard lock(mutex_);
  // The token is copied before the invite is moved into the map; a repeated token replaces the
  // earlier invitation.
  std::string token = invite.token;
  invites_[token] = std::move(invite);
}

std::optional<FakeInvite> ApiState::invite(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = invites_.find(token);
  if (it == invites_.end()) return std::nullopt;
  return it->second;
}

bool ApiState::use_invite(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = invites_.find(token);
  // Any non-empty reason refuses, not only "already_joined", so an expired invitation cannot be
  // used either.
  if (it == invites_.end() || !it->second.reason.empty()) return false;
  it->second.reason = "already_joined";
  return true;
}

bool mfa_enabled(const FakeUser& user) {
  return std::any_of(user.factors.begin(), user.factors.end(),
                     [](const FakeFactor& f) { return f.status == "verified"; });
}

std::string ApiState::open_session(std::string_view user_id, std::string_view device_id) {
  std::string token = random_hex(32);
  std::lock_guard lock(mutex_);
  FakeSession session{std::string(user_id), false, std::string(device_id)};
  if (auto user = users_.find(user_id); user != users_.end() && device_id.empty()) {
    // The second factor is owed only when no device id is given and the account exists; a sign-in
    // from a device skips it.
    session.mfa_pending = user->second.mfa_required || mfa_enabled(user->second);
  }
  // token_owners_ keeps the token after the session closes, which is what token_owner relies on.
  token_owners_[token] = std::string(user_id);
  sessions_[token] = std::move(session);
  return token;
}

std::optional<FakeUser> ApiState::session_user(std::string_view token) const {
  auto found = any_session(token);
  // A session still owing the second factor counts as not signed in.
  if (!found || found->second.mfa_pending) return std::nullopt;
  return found->first;
}

std::optional<std::pair<FakeUser, FakeSession>> ApiState::any_session(
    std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  auto user = users_.find(it->second.user_id);
  if (user == users_.end()) return std::nullopt;
  return std::pair{user->second, it->second};
}

std::size_t ApiState::close_sessions_of(std::string_view user_id) {
  std::lock_guard lock(mutex_);
  // Only sessions are removed; their tokens stay in token_owners_.
  return std::erase_if(sessions_,
                       [&](const auto& entry) { return entry.second.user_id == user_id; });
}

void ApiState::clear_mfa_pending(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(token); it != sessions_.end()) it->second.mfa_pending = false;
}

std::optional<FakeUser> ApiState::user_by_email(std::string_view email) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, user] : users_) {
    if (same_email(user.email, email)) return user;
  }
  return std::nullopt;
}

std::vector<FakeUser> ApiState::users_where(
    const std::function<bool(const FakeUser&)>& match) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeUser> out;
  for (const auto& [id, user] : users_) {
    if (match(user)) out.push_back(user);
  }
  return out;
}

std::optional<FakeUser> ApiState::take_reset_token(std::string_view token) {
  // An empty token is refused before any mailbox is scanned.
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto& [id, user] : users_) {
    for (auto it = user.mailbox.begin(); it != user.mailbox.end(); ++it) {
      if (same_secret(*it, token)) {
        // Erasing takes the token for good, so a second use finds nothing; the account returned
        // already lacks it.
        user.mailbox.erase(it);
        return user;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> ApiState::token_owner(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = token_owners_.find(token);
  if (it == token_owners_.end()) return std::nullopt;
  return it->second;
}

void ApiState::close_session(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

std::string ApiState::add_node(FakeNode node) {
  // Any type other than "folder" gets the "fil_" prefix.
  if (node.id.empty()) node.id = (node.type == "folder" ? "fld_" : "fil_") + random_hex(12);
  std::string id = node.id;
  std::lock_guard lock(mutex_);
  nodes_[id] = std::move(node);
  return id;
}

std::optional<FakeNode> ApiState::node(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeNode> ApiState::children(std::string_view folder_id, std::string_view owner) const {
  std::vector<FakeNode> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, node] : nodes_) {
      // Only direct children with the same owner, Trash included; sorting happens after the lock
      // is released.
      if (node.parent == folder_id && node.owner == owner) out.push_back(node);
    }
  }
  std::sort(out.begin(), out.end(), [](const FakeNode& a, const FakeNode& b) {
    if (a.type != b.type) return a.type == "folder";
    return a.name < b.name;
  });
  return out;
}

void ApiState::set_empty_trash_queued(bool queued) {
  std::lock_guard lock(mutex_);
  empty_trash_queued_ = queued;
}

bool ApiState::empty_trash_queued() const {
  std::lock_guard lock(mutex_);
  return empty_trash_queued_;
}

std::vector<std::string> ApiState::add_nodes(std::vector<FakeNode> nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (FakeNode& node : nodes) {
    // Ids are made before the lock, and the returned ids follow the input order.
    if (node.id.empty()) node.id = (node.type == "folder" ? "fld_" : "fil_") + random_hex(12);
    ids.push_back(node.id);
  }
  std::lock_guard lock(mutex_);
  for (FakeNode& node : nodes) {
    std::string id = node.id;
    nodes_[id] = std::move(node);
  }
  return ids;
}

std::vector<FakeNode> ApiState::nodes_where(
    const std::function<bool(const FakeNode&)>& match) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeNode> out;
  for (const auto& [id, node] : nodes_) {
    if (match(node)) out.push_back(node);
  }
  return out;
}

bool ApiState::update_node(std::string_view id, const std::function<void(FakeNode&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  // change runs under the lock, so it sees and leaves the node without interference.
  change(it->second);
  return true;
}

std::size_t ApiState::remove_nodes_where(const std::function<bool(const FakeNode&)>& match) {
  std::lock_guard lock(mutex_);
  // match runs under the lock; the count of removed nodes is returned.
  return std::erase_if(nodes_, [&](const auto& entry) { return match(entry.second); });
}

}  // namespace orvanta::testing
