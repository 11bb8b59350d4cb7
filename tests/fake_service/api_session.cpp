// Sign-in, sign-out and the signed-in account: POST /api/login, POST /api/logout, GET /api/me.
// Both sign-in and /api/me carry the account's redirect flags.
// The session is one cookie, Secure, HttpOnly and Path=/, as the service sets it.
#include <cctype>
#include <string>

#include "fake_service/api_service.h"
#include "fake_service/form.h"

namespace orvanta::testing {

// With expire the value is empty and Max-Age=0, so the browser drops it: orv_session=; Path=/;
// Secure; HttpOnly; SameSite=Lax; Max-Age=0.
std::string session_cookie(std::string_view value, bool expire) {
  std::string text = std::string(kSessionCookie) + "=" + std::string(value) +
                     "; Path=/; Secure; HttpOnly; SameSite=Lax";
  if (expire) text += "; Max-Age=0";
  return text;
}

void add_redirect_flags(nlohmann::json& reply, const FakeUser& user, bool mfa_pending) {
  reply["mfa_required"] = mfa_pending;
  // The admin demand for two-factor is reported only while two-factor is still off.
  reply["admin_mfa_setup_required"] = user.admin_mfa_setup_required && !mfa_enabled(user);
  reply["must_change_password"] = user.must_change_password;
}

namespace {

// Upper-cases the first character of at most the first two space-separated words: ada  lovelace
// king gives AL. Only spaces separate words, so a hyphenated name gives one letter.
std::string initials(std::string_view name) {
  std::string out;
  bool at_word = true;
  for (char c : name) {
    if (c == ' ') {
      at_word = true;
    } else if (at_word && out.size() < 2) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      at_word = false;
    } else {
      at_word = false;
    }
  }
  return out;
}

FakeReply login(ApiContext& context, const FakeRequest& request) {
  auto fields = body_fields(request);
  auto identifier = fields.find("identifier");
  auto password = fields.find("password");
  // A missing field or an empty identifier gets 400 before any lookup; an empty password still
  // reaches check_login.
  if (identifier == fields.end() || password == fields.end() || identifier->second.empty()) {
    return json_error(400, "Enter your email and password.");
  }
  auto user = context.state.check_login(identifier->second, password->second);
  if (!user) return json_error(401, "That email and password don't match an account.");
  std::string token = context.state.open_session(user->id);
  // The new session is read back to learn whether it owes a second factor, which sets
  // mfa_required.
  const bool pending = context.state.any_session(token)->second.mfa_pending;
  nlohmann::json body = {{"ok", true}, {"user", user_json(*user)}};
  add_redirect_flags(body, *user, pending);
  FakeReply reply = json_reply(200, body);
  reply.headers.emplace_back("set-cookie", session_cookie(token, /*expire=*/false));
  return reply;
}

FakeReply logout(ApiContext& context, const FakeRequest& request) {
  // Closes the session only if a cookie was sent, but always answers 200 and expires the cookie.
  if (auto token = request_cookie(request, kSessionCookie)) context.state.close_session(*token);
  FakeReply reply = json_reply(200, {{"ok", true}});
  reply.headers.emplace_back("set-cookie", session_cookie("", /*expire=*/true));
  return reply;
}

// A session that still owes the second factor is answered too, with mfa_required and the
// factor to verify.
FakeReply me(ApiContext& context, const FakeRequest& request) {
  auto token = request_cookie(request, kSessionCookie);
  auto found = token ? context.state.any_session(*token) : std::nullopt;
  if (!found) return json_error(401, "not signed in");
  const FakeUser* user = &found->first;
  const bool pending = found->second.mfa_pending;
  nlohmann::json orgs = nlohmann::json::array();
  for (const FakeOrg& org : ApiState::orgs_of(*user)) {
    orgs.push_back({{"id", org.id}, {"name", org.name}, {"byok", org.byok}});
  }
  // active_org falls back to the first org's id when the account has none set.
  nlohmann::json body = {
      {"user", user_json(*user)},
      {"others", nlohmann::json::array()},
      {"active_org", user->active_org.empty() ? orgs[0]["id"] : nlohmann::json(user->active_org)},
      {"orgs", std::move(orgs)},
      {"account_class", user->account_class},
      {"admin", user->admin},
      {"org_admin_orgs", user->org_admin_orgs},
  };
  // An empty first name still sends welcome, as an empty object.
  if (user->welcome_first_name) {
    body["welcome"] = user->welcome_first_name->empty()
                          ? nlohmann::json::object()
                          : nlohmann::json{{"first_name", *user->welcome_first_name}};
  }
  add_redirect_flags(body, *user, pending);
  // Only a pending session gets mfa_factor_id, its first verified factor, which the page then
  // sends to mfa_verify.
  if (pending) {
    for (const FakeFactor& factor : user->factors) {
      if (factor.status == "verified") {
        body["mfa_factor_id"] = factor.id;
        break;
      }
    }
  }
  return json_reply(200, body);
}

}  // namespace

// Shared by sign-in and /api/me; grad is the same two colours for every user.
nlohmann::json user_json(const FakeUser& user) {
  return {
      {"id", user.id},
      {"name", user.name},
      {"email", user.email},
      {"initials", initials(user.name)},
      {"grad", nlohmann::json::array({"#5b6cff", "#37c6c0"})},
  };
}

std::vector<ApiRoute> session_routes() {
  return {
      {"POST", "/api/login", false, login},
      {"POST", "/api/logout", false, logout},
      {"GET", "/api/me", false, me},
  };
}

}  // namespace orvanta::testing
