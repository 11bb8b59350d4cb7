// The service API stand-in: a table of routes by method and path, each served by one
// concern's file (api_session.cpp, api_listing.cpp, ...), in front of which a test can set a
// fixed reply per method and path or script a fault per path.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/api_device.h"
#include "fake_service/api_state.h"
#include "fake_service/fault_table.h"
#include "fake_service/object_store.h"
#include "fake_service/presigner.h"
#include "fake_service/tls_server.h"

namespace orvanta::testing {

inline constexpr std::string_view kSessionCookie = "orv_session";

// What a route may reach.
struct ApiContext {
  ApiState& state;
  ObjectStore& objects;
  Presigner& signer;
  DeviceRegistry& devices;
};

using ApiHandler = std::function<FakeReply(ApiContext&, const FakeRequest&)>;

struct ApiRoute {
  std::string method;  // "*" for any
  std::string path;    // exact path, or the start of it when prefix is set
  bool prefix = false;
  ApiHandler handler;
  std::string suffix;  // with prefix: the path must also end with this
};

// The routes of each concern.
std::vector<ApiRoute> session_routes();
std::vector<ApiRoute> listing_routes();
std::vector<ApiRoute> account_routes();
std::vector<ApiRoute> device_routes();
std::vector<ApiRoute> security_routes();
std::vector<ApiRoute> manage_routes();

class ApiService final : public HttpHandler {
 public:
  ApiService(ApiContext context, FaultTable& faults);

  std::optional<Fault> fault_for(const FakeRequest& head) override;
  std::string session_of(const FakeRequest& head) override;
  FakeReply answer(FakeRequest request, const std::optional<Fault>& fault) override;

  // More routes, after the built-in ones.
  void add_routes(std::vector<ApiRoute> routes);

  // A fixed reply for method ("*" for any) and exact path, served before any route.
  void set_reply(std::string method, std::string path, FakeReply reply);
  void clear_reply(std::string_view method, std::string_view path);

 private:
  ApiContext context_;
  FaultTable& faults_;
  std::vector<ApiRoute> routes_;
  std::mutex replies_mutex_;
  std::map<std::pair<std::string, std::string>, FakeReply, std::less<>> replies_;
};

// Reply helpers shared by the route files.
FakeReply json_reply(int status, const nlohmann::json& value);
FakeReply json_error(int status, std::string_view message);
// The value of the named cookie in the request's cookie headers.
std::optional<std::string> request_cookie(const FakeRequest& request, std::string_view name);
// The user object of /api/me and of sign-in replies.
nlohmann::json user_json(const FakeUser& user);
// The Set-Cookie value that opens (or, with expire, ends) a session.
std::string session_cookie(std::string_view value, bool expire);
// mfa_required (whether the session still owes the second factor), admin_mfa_setup_required
// and must_change_password of the account.
void add_redirect_flags(nlohmann::json& reply, const FakeUser& user, bool mfa_pending);
// The TOTP code (6 digits) of a base32 key at a time; empty for a key that isn't base32.
std::string totp_for(std::string_view secret, std::int64_t unix_seconds);
// The node as `viewer` sees it: own nodes are co-owner, shared ones carry the share's access
// (inherited_access for a node reached through a shared folder above it).
nlohmann::json node_json(ApiContext& context, const FakeNode& node, const FakeUser& viewer,
                         std::string_view inherited_access = {});
// The account of the request's session cookie, if it names an open session.
std::optional<FakeUser> signed_in_user(ApiContext& context, const FakeRequest& request);

// The person's access to a node: "owner", a shared level, or "" for none.
inline std::string access_of(const FakeNode& node, const FakeUser& user) {
  if (node.owner == user.id) return "owner";
  const auto it = node.shares.find(user.id);
  return it == node.shares.end() ? std::string() : it->second;
}

}  // namespace orvanta::testing
