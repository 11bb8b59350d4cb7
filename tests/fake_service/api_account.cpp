// The account around the session: GET /api/chain-info, POST /api/account/org (switch the
// current organisation), GET /api/invite/preview?t={token} and POST /api/signup (an account
// from an invitation).
#include "fake_service/api_service.h"
#include "fake_service/form.h"
#include "fake_service/presigner.h"

namespace orvanta::testing {

namespace {

// The fake's only password rule; the signup error text repeats this number.
constexpr std::size_t kMinPassword = 12;

// Always the same fixed explorer prefix and network name.
FakeReply chain_info(ApiContext&, const FakeRequest&) {
  return json_reply(
      200, {{"explorer", "https://explorer.orvanta.test/tx/"}, {"network_name", "Polygon Amoy"}});
}

// Needs a session. An absent org_id is passed on as an empty string, and any refusal by
// set_active_org becomes 403. On success, every org of the signed-in user is listed and the
// requested id is echoed back as active_org.
FakeReply switch_org(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  auto fields = body_fields(request);
  const std::string org_id = fields.contains("org_id") ? fields["org_id"] : "";
  if (!context.state.set_active_org(user->id, org_id)) {
    return json_error(403, "You're not a member of that organization.");
  }
  nlohmann::json orgs = nlohmann::json::array();
  for (const FakeOrg& org : ApiState::orgs_of(*user)) {
    orgs.push_back({{"id", org.id}, {"name", org.name}, {"byok", org.byok}});
  }
  return json_reply(200, {{"orgs", std::move(orgs)}, {"active_org", org_id}});
}

FakeReply invite_preview(ApiContext& context, const FakeRequest& request) {
  // An absent t parameter looks up the empty token.
  const std::string token = query_param(request.query, "t").value_or("");
  auto invite = context.state.invite(token);
  if (!invite) return json_reply(200, {{"valid", false}, {"reason", "not_found"}});
  // A known invite is valid only when its reason is empty. The reason is then sent as JSON null,
  // and otherwise as the reason text.
  return json_reply(200, {
                             {"valid", invite->reason.empty()},
                             {"reason", invite->reason.empty() ? nlohmann::json(nullptr)
                                                               : nlohmann::json(invite->reason)},
                             {"email", invite->email},
                             {"name", invite->name},
                             {"first_name", invite->first_name},
                             {"campaign", invite->campaign},
                         });
}

// The service checks the password rules itself; the fake only checks the length.
FakeReply signup(ApiContext& context, const FakeRequest& request) {
  auto fields = body_fields(request);
  // The invite is checked first, then the password length, and only then is the invite used up. A
  // short password therefore leaves the invite usable.
  auto invite = context.state.invite(fields["invite"]);
  if (!invite || !invite->reason.empty()) {
    return json_reply(400, {{"detail", "That invitation link is no longer valid."}});
  }
  if (fields["password"].size() < kMinPassword) {
    return json_error(400, "Choose a password of at least 12 characters.");
  }
  // A failed use gives the same message as an invalid invite.
  if (!context.state.use_invite(invite->token)) {
    return json_reply(400, {{"detail", "That invitation link is no longer valid."}});
  }
  FakeUser user;
  user.email = invite->email;
  user.password = fields["password"];
  // An empty name falls back to the one on the invite; every signup makes a guest account.
  user.name = fields["name"].empty() ? invite->name : fields["name"];
  user.account_class = "guest";
  // The stored user replaces the local copy, and its id opens the session below.
  user = context.state.add_user(std::move(user));
  // An invite without sign_in creates the account but sends no session cookie.
  if (!invite->sign_in) {
    return json_reply(200, {{"ok", true}, {"signed_in", false}, {"email", user.email}});
  }
  nlohmann::json body = {{"ok", true}, {"signed_in", true}, {"user", user_json(user)}};
  add_redirect_flags(body, user, user.mfa_required);
  FakeReply reply = json_reply(200, body);
  // Only signed-in signups get the cookie, next to the redirect flags in the body.
  reply.headers.emplace_back("set-cookie",
                             session_cookie(context.state.open_session(user.id), false));
  return reply;
}

}  // namespace

std::vector<ApiRoute> account_routes() {
  return {
      {"GET", "/api/chain-info", false, chain_info},
      {"POST", "/api/account/org", false, switch_org},
      {"GET", "/api/invite/preview", false, invite_preview},
      {"POST", "/api/signup", false, signup},
  };
}

}  // namespace orvanta::testing
