// What the fake service API knows: accounts, open sessions and the file tree. Thread-safe;
// every member takes the one mutex for a copy or an update.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

// A TOTP factor: the authenticator key as base32 text (RFC 4648, no padding). An enrolment
// makes an "unverified" one; the first accepted code makes it "verified".
struct FakeFactor {
  std::string id;
  std::string secret;
  std::string status = "unverified";
  std::int64_t last_step = -1;  // the newest accepted time step: a code is taken only once
};

struct FakeOrg {
  std::string id;
  std::string name;
  bool byok = false;
};

// An account and what /api/me (and a sign-in) says about it.
struct FakeUser {
  std::string id;  // 32 lower-case hex digits
  std::string email;
  std::string password;
  std::string name;
  std::string account_class = "member";  // or "guest": made from an invitation
  bool admin = false;
  std::vector<std::string> org_admin_orgs;
  std::vector<FakeOrg> orgs;  // empty: one organisation of its own, "Orvanta Test"
  std::string active_org;     // empty: the first organisation
  // A welcome object is sent when set; its first_name when not empty.
  std::optional<std::string> welcome_first_name;
  // The redirect flags of /api/me and of sign-in replies.
  bool mfa_required = false;
  bool admin_mfa_setup_required = false;
  bool must_change_password = false;
  // The security settings.
  std::vector<FakeFactor> factors;
  bool mfa_locked = false;  // two-factor can't be turned off (also when an admin must have it)
  bool share_receipts = true;
  int device_limit = 5;
  // Reset tokens mailed to the account, unused ones only.
  std::vector<std::string> mailbox;
};

// Whether the account has a verified factor.
bool mfa_enabled(const FakeUser& user);

// A session and whether it still owes the second factor.
struct FakeSession {
  std::string user_id;
  bool mfa_pending = false;
  std::string device_id;  // the device that signed in, if one did
};

// An invitation link's token and what its preview says. A valid one (empty reason) signs a
// person up once; after that its reason reads "already_joined".
struct FakeInvite {
  std::string token;
  std::string email;
  std::string name;
  std::string first_name;
  std::string campaign;
  std::string reason;   // "" valid, else "already_joined", "no_live_invite", "expired", ...
  bool sign_in = true;  // whether a sign-up with it opens a session at once
};

struct FakeNode {
  std::string id;    // "fld_..." or "fil_..."
  std::string type;  // "folder" or "file"
  std::string name;
  std::string parent;  // "" for the top of the owner's files
  std::string owner;   // user id
  std::uint64_t size = 0;
  std::string content_type;
  std::string sha256;
  std::int64_t created_at = 0;  // Unix seconds
  std::uint32_t frags = 0;
  std::string org_id;
  // Sharing: user id -> access ("view", "download" or "co-owner"); pending e-mail invitations.
  std::map<std::string, std::string> shares;
  std::vector<std::string> invited;
  std::int64_t opened_at = 0;   // Unix seconds; 0: never opened (not in Recent)
  std::int64_t deleted_at = 0;  // 0: not in Trash
  std::int64_t purge_at = 0;
  // A background erase under way: `remaining` files (-1: not reported yet) and `error`.
  bool erasing = false;
  std::int64_t erase_remaining = -1;
  std::string erase_error;
  // Scripted by a test for the management routes (api_manage.cpp): a route name ("rename",
  // "move", "delete", "restore", "erase") -> the status and the JSON `error` it answers for
  // this node; how many /api/verify calls answer "not allowed" before the grant shows; whether
  // an erase is queued for the background; the failed revocations an erase reports; the
  // failed on-chain share updates a move reports.
  std::map<std::string, std::pair<int, std::string>> refuse;
  int verify_hidden = 0;
  bool erase_queues = false;
  int erase_revoke_errors = 0;
  int move_reconcile_errors = 0;
};

class ApiState {
 public:
  // Adds an account; an empty id gets a fresh one. Returns the account as stored.
  FakeUser add_user(FakeUser user);
  // The account whose e-mail (any letter case) and password both match.
  std::optional<FakeUser> check_login(std::string_view email, std::string_view password) const;
  std::optional<FakeUser> user(std::string_view id) const;
  // The account's organisations as /api/me lists them (the default one when it has none).
  static std::vector<FakeOrg> orgs_of(const FakeUser& user);
  // Makes org_id the account's current organisation; false when it is not one of its own.
  bool set_active_org(std::string_view user_id, std::string_view org_id);

  void add_invite(FakeInvite invite);
  std::optional<FakeInvite> invite(std::string_view token) const;
  // Marks a valid invitation as used ("already_joined"); false when it was not valid.
  bool use_invite(std::string_view token);

  // A new session token (64 hex digits) for the user; it owes the second factor when the
  // account has a verified factor or the mfa_required flag.
  std::string open_session(std::string_view user_id, std::string_view device_id = {});
  // The account of a session that owes nothing more.
  std::optional<FakeUser> session_user(std::string_view token) const;
  // The account of any open session, with the session, also one still owing the second factor.
  std::optional<std::pair<FakeUser, FakeSession>> any_session(std::string_view token) const;
  void close_session(std::string_view token);
  // The account a session token was opened for, also after the session has closed.
  std::optional<std::string> token_owner(std::string_view token) const;
  // Ends every session of the user; returns how many.
  std::size_t close_sessions_of(std::string_view user_id);
  void clear_mfa_pending(std::string_view token);

  // Changes one account under the lock: update gets the stored account and returns what to
  // answer. False when there is no such account.
  template <typename F>
  bool update_user(std::string_view id, F&& update) {
    std::lock_guard lock(mutex_);
    auto it = users_.find(id);
    if (it == users_.end()) return false;
    update(it->second);
    return true;
  }
  // The account of an e-mail address (any letter case).
  std::optional<FakeUser> user_by_email(std::string_view email) const;
  // Every account the test matches, copied.
  std::vector<FakeUser> users_where(const std::function<bool(const FakeUser&)>& match) const;
  // The account whose mailbox holds the reset token; the token is taken.
  std::optional<FakeUser> take_reset_token(std::string_view token);

  // Adds a node; an empty id gets a fresh one of its type. Returns the id.
  std::string add_node(FakeNode node);
  std::optional<FakeNode> node(std::string_view id) const;
  // The nodes whose parent is folder_id and whose owner is owner, folders first, then by name.
  std::vector<FakeNode> children(std::string_view folder_id, std::string_view owner) const;
  // Many nodes under one lock (bulk seeding); empty ids get fresh ones. Returns the ids.
  std::vector<std::string> add_nodes(std::vector<FakeNode> nodes);
  // Every node the test matches, copied.
  std::vector<FakeNode> nodes_where(const std::function<bool(const FakeNode&)>& match) const;
  // Changes one node in place; false when there is none with that id.
  bool update_node(std::string_view id, const std::function<void(FakeNode&)>& change);
  // Removes the matching nodes; returns how many went.
  std::size_t remove_nodes_where(const std::function<bool(const FakeNode&)>& match);
  // Whether POST /api/empty-trash queues the erase for the background (else it is complete).
  void set_empty_trash_queued(bool queued);
  bool empty_trash_queued() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakeUser, std::less<>> users_;
  std::map<std::string, FakeSession, std::less<>> sessions_;      // by token
  std::map<std::string, std::string, std::less<>> token_owners_;  // every token ever: user id
  std::map<std::string, FakeNode, std::less<>> nodes_;
  std::map<std::string, FakeInvite, std::less<>> invites_;
  bool empty_trash_queued_ = false;
};

// n random bytes from the secure source as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace orvanta::testing
