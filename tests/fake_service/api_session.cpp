// Sign-in, sign-out and the signed-in account: POST /api/login, POST /api/logout, GET /api/me.
// The session is one cookie, Secure, HttpOnly and Path=/, as the service sets it.
#include <cctype>
#include <string>

#include "fake_service/api_service.h"
#include "fake_service/form.h"

namespace orvanta::testing {

namespace {

std::string session_cookie(std::string_view value, bool expire) {
  std::string text = std::string(kSessionCookie) + "=" + std::string(value) +
                     "; Path=/; Secure; HttpOnly; SameSite=Lax";
  if (expire) text += "; Max-Age=0";
  return text;
}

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
  if (identifier == fields.end() || password == fields.end() || identifier->second.empty()) {
    return json_error(400, "Enter your email and password.");
  }
  auto user = context.state.check_login(identifier->second, password->second);
  if (!user) return json_error(401, "That email and password don't match an account.");
  std::string token = context.state.open_session(user->id);
  FakeReply reply = json_reply(200, {{"ok", true}, {"user", user_json(*user)}});
  reply.headers.emplace_back("set-cookie", session_cookie(token, /*expire=*/false));
  return reply;
}

FakeReply logout(ApiContext& context, const FakeRequest& request) {
  if (auto token = request_cookie(request, kSessionCookie)) context.state.close_session(*token);
  FakeReply reply = json_reply(200, {{"ok", true}});
  reply.headers.emplace_back("set-cookie", session_cookie("", /*expire=*/true));
  return reply;
}

FakeReply me(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  const std::string org_id = "org_" + user->id.substr(0, 12);
  return json_reply(200,
                    {
                        {"user", user_json(*user)},
                        {"others", nlohmann::json::array()},
                        {"orgs", nlohmann::json::array({nlohmann::json{
                                     {"id", org_id}, {"name", "Orvanta Test"}, {"byok", false}}})},
                        {"active_org", org_id},
                        {"account_class", "member"},
                        {"admin", false},
                        {"org_admin_orgs", nlohmann::json::array()},
                    });
}

}  // namespace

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
