// What the fake service API knows: accounts, open sessions and the file tree. Thread-safe;
// every member takes the one mutex for a copy or an update.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::testing {

struct FakeUser {
  std::string id;  // 32 lower-case hex digits
  std::string email;
  std::string password;
  std::string name;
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
};

class ApiState {
 public:
  // Adds an account; an empty id gets a fresh one. Returns the account as stored.
  FakeUser add_user(FakeUser user);
  // The account whose e-mail (any letter case) and password both match.
  std::optional<FakeUser> check_login(std::string_view email, std::string_view password) const;
  std::optional<FakeUser> user(std::string_view id) const;

  // A new session token (64 hex digits) for the user.
  std::string open_session(std::string_view user_id);
  std::optional<FakeUser> session_user(std::string_view token) const;
  void close_session(std::string_view token);

  // Adds a node; an empty id gets a fresh one of its type. Returns the id.
  std::string add_node(FakeNode node);
  std::optional<FakeNode> node(std::string_view id) const;
  // The nodes whose parent is folder_id and whose owner is owner, folders first, then by name.
  std::vector<FakeNode> children(std::string_view folder_id, std::string_view owner) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakeUser, std::less<>> users_;
  std::map<std::string, std::string, std::less<>> sessions_;  // token -> user id
  std::map<std::string, FakeNode, std::less<>> nodes_;
};

// n random bytes from the secure source as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace orvanta::testing
