// The account's security settings: TOTP two-factor (enrol, verify, turn off), the security
// status, share receipts, the password (change, and reset by a mailed token), the devices
// list and signing out everywhere. Codes are checked as an authenticator makes them
// (RFC 6238: HMAC-SHA-1, 30 s steps, 6 digits), one step either side, each step taken once.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "fake_service/api_service.h"
#include "fake_service/form.h"

namespace orvanta::testing {

namespace {

// The RFC 4648 base32 alphabet; a character's index in it is its 5-bit value, for both the encoder
// and the decoder.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Length of one TOTP step; Unix seconds divided by it give the step, so 59 s is step 1 and 60 s is
// step 2.
constexpr std::int64_t kStepSeconds = 30;

// Shifts each byte into buffer and emits one character per full 5 bits, with no '=' padding. Only
// the low bits of buffer are read, so bits shifted out at the top do no harm. The 20-byte keys of
// mfa_enroll give exactly 32 characters.
std::string base32_encode(const unsigned char* data, std::size_t size) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // A 1 to 4 bit remainder is left-aligned into a last character: the one byte 0xFF gives '7' from
  // its top five bits, then '4' from its last three bits followed by two zeros.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// Decodes in any letter case and skips '=' and spaces; any other character outside the alphabet
// rejects the whole key. Fewer than 8 bits left at the end are dropped, so 32 characters give back
// 20 bytes.
std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ') continue;
    const auto at = kBase32.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(at);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// The six digits of the time step (RFC 4226's dynamic truncation).
std::string totp_code(const std::string& key, std::int64_t step) {
  // The step as an 8-byte big-endian counter, filled from the last byte backwards.
  std::array<unsigned char, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // Truncation reads four bytes from an offset of up to 15, so up to index 18; requiring at least
  // 20 MAC bytes keeps that read inside mac.
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(),
            mac, &mac_size) ||
      mac_size < 20) {
    throw std::runtime_error("HMAC failed");
  }
  const unsigned offset = mac[mac_size - 1] & 0x0f;
  const std::uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) |
                              (mac[offset + 2] << 8) | mac[offset + 3];
  // The last six decimal digits, zero-padded: 4321 becomes 004321.
  std::string digits = std::to_string(value % 1000000);
  return std::string(6 - digits.size(), '0') + digits;
}

// The step the code belongs to (now, one before or one after), when it is newer than the last
// accepted one.
std::optional<std::int64_t> accepted_step(const FakeFactor& factor, std::string_view code) {
  if (code.size() != 6) return std::nullopt;
  const auto key = base32_decode(factor.secret);
  if (!key || key->empty()) return std::nullopt;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) / kStepSeconds;
  // Tries the previous, current and next step, oldest first, to allow clock drift; at 59 s now is
  // 1, so steps 0, 1 and 2 are tried.
  for (std::int64_t step : {now - 1, now, now + 1}) {
    const std::string expected = totp_code(*key, step);
    // A step at or below last_step is refused even with the right digits, so a used code cannot be
    // replayed; the size check above lets the constant-time comparison read exactly six bytes.
    if (step > factor.last_step && CRYPTO_memcmp(expected.data(), code.data(), 6) == 0) {
      return step;
    }
  }
  return std::nullopt;
}

// The same rule as the pages: 12+ characters, a lower-case and an upper-case letter, a digit
// and anything else.
bool strong_password(std::string_view password) {
  // Bytes at or above 128 and punctuation both count as other; Passw0rd!abc passes with exactly 12
  // characters.
  bool lower = false, upper = false, digit = false, other = false;
  for (char c : password) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z')
      lower = true;
    else if (u >= 'A' && u <= 'Z')
      upper = true;
    else if (u >= '0' && u <= '9')
      digit = true;
    else
      other = true;
  }
  return password.size() >= 12 && lower && upper && digit && other;
}

// For actions that end the caller's session: the reply also expires the session cookie with an
// empty value and Max-Age=0.
FakeReply signed_out(int status, const nlohmann::json& body) {
  FakeReply reply = json_reply(status, body);
  reply.headers.emplace_back("set-cookie", session_cookie("", /*expire=*/true));
  return reply;
}

// admin_mfa_required holds only while two-factor is off, and mfa_locked only once it is on and
// either the account is locked or the admin requires it; mfa_disable refuses on these same values.
nlohmann::json status_json(const FakeUser& user) {
  nlohmann::json factors = nlohmann::json::array();
  for (const FakeFactor& f : user.factors) factors.push_back({{"id", f.id}, {"status", f.status}});
  const bool enabled = mfa_enabled(user);
  return {
      {"must_change_password", user.must_change_password},
      {"admin_mfa_required", user.admin_mfa_setup_required && !enabled},
      {"share_receipts", user.share_receipts},
      {"mfa_enabled", enabled},
      {"mfa_locked", enabled && (user.mfa_locked || user.admin_mfa_setup_required)},
      {"factors", std::move(factors)},
  };
}

// The account of any open session: the settings page's second-factor step reads the status
// (for the factor) and the device list before the code is in.
std::optional<std::pair<FakeUser, FakeSession>> any_session(ApiContext& context,
                                                            const FakeRequest& request) {
  auto token = request_cookie(request, kSessionCookie);
  return token ? context.state.any_session(*token) : std::nullopt;
}

FakeReply security_status(ApiContext& context, const FakeRequest& request) {
  auto found = any_session(context, request);
  if (!found) return json_error(401, "not signed in");
  return json_reply(200, status_json(found->first));
}

// Also the second step of a sign-in: a session that owes the factor may call it.
FakeReply mfa_verify(ApiContext& context, const FakeRequest& request) {
  // The raw token is needed again for clear_mfa_pending; any_session succeeding means it was
  // present.
  auto token = request_cookie(request, kSessionCookie);
  auto found = any_session(context, request);
  if (!found) return json_error(401, "not signed in");
  auto fields = body_fields(request);
  const std::string factor_id = form_field(fields, "factor_id");
  const std::string code = form_field(fields, "code");
  bool ok = false;
  bool known = false;
  // The search runs on the stored account handed to the callback, not on the copy in found, so the
  // last_step that is checked is the one updated.
  context.state.update_user(found->first.id, [&](FakeUser& user) {
    for (FakeFactor& factor : user.factors) {
      if (factor.id != factor_id) continue;
      // A sign-in step only takes a verified factor; an enrolment confirms its new one.
      if (found->second.mfa_pending && factor.status != "verified") break;
      // Past the sign-in check only: a pending session naming an unverified factor gets Unknown
      // authenticator, the same as for a missing id.
      known = true;
      if (auto step = accepted_step(factor, code)) {
        factor.last_step = *step;
        factor.status = "verified";
        ok = true;
      }
      break;
    }
    // After a success only the verified factor is kept; pending and older factors are dropped.
    if (ok) {
      std::erase_if(user.factors, [&](const FakeFactor& f) { return f.id != factor_id; });
    }
  });
  if (!known) return json_reply(400, {{"detail", "Unknown authenticator."}});
  if (!ok) return json_reply(400, {{"detail", "Invalid or expired code."}});
  // Only a correct code stops the session owing its second factor.
  context.state.clear_mfa_pending(*token);
  return json_reply(200, {{"ok", true}});
}

// A small black-and-white SVG drawn from the key's bits, with width and height but no
// viewBox, as some services send theirs.
std::string qr_svg(const std::string& secret) {
  // A 21 by 21 grid of 6-pixel squares, 126 pixels a side.
  constexpr int kModules = 21;
  constexpr int kSize = 6;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kModules * kSize) + "\" height=\"" +
                    std::to_string(kModules * kSize) +
                    "\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/>";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &digest_size, EVP_sha256(), nullptr);
  // Module i takes bit i % 8 of digest byte (i / 8) % size; SHA-256 gives 256 bits, so modules
  // from 256 on reuse them: module 300 reads bit 4 of byte 5. Only set bits draw a square over the
  // white background.
  for (int i = 0; i < kModules * kModules; ++i) {
    const unsigned byte = digest[(i / 8) % digest_size];
    if (((byte >> (i % 8)) & 1) == 0) continue;
    svg += "<rect x=\"" + std::to_string((i % kModules) * kSize) + "\" y=\"" +
           std::to_string((i / kModules) * kSize) + "\" width=\"6\" height=\"6\"/>";
  }
  return svg + "</svg>";
}

FakeReply mfa_enroll(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  if (mfa_enabled(*user)) return json_error(409, "Two-factor is already on.");
  // 20 random bytes, the size of a SHA-1 output, become a 32-character base32 secret.
  std::array<unsigned char, 20> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return json_error(500, "no random");
  }
  FakeFactor factor{"fac_" + random_hex(8), base32_encode(key.data(), key.size())};
  // The raw bytes are wiped once encoded; only the base32 text is kept and sent.
  OPENSSL_cleanse(key.data(), key.size());
  context.state.update_user(user->id, [&](FakeUser& u) {
    // Earlier unverified factors go first, so repeated enrolment leaves one pending factor beside
    // any verified one.
    std::erase_if(u.factors, [](const FakeFactor& f) { return f.status != "verified"; });
    u.factors.push_back(factor);
  });
  return json_reply(
      200,
      {{"factor_id", factor.id}, {"qr_code", qr_svg(factor.secret)}, {"secret", factor.secret}});
}

FakeReply mfa_disable(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // Reuses status_json so disabling follows the same off and locked rules the status reports.
  const nlohmann::json status = status_json(*user);
  if (!status["mfa_enabled"].get<bool>()) return json_error(400, "Two-factor is off.");
  if (status["mfa_locked"].get<bool>()) {
    return json_error(403, "Two-factor is required for your account.");
  }
  auto fields = body_fields(request);
  std::string code = form_field(fields, "code");
  // Spaces are removed, so 123 456 is read as 123456.
  std::erase(code, ' ');
  bool ok = false;
  context.state.update_user(user->id, [&](FakeUser& u) {
    for (FakeFactor& factor : u.factors) {
      // Any verified factor that accepts the code is enough; then every factor is removed, pending
      // ones too.
      if (factor.status == "verified" && accepted_step(factor, code)) ok = true;
    }
    if (ok) u.factors.clear();
  });
  if (!ok) return json_error(400, "That code isn't right.");
  return json_reply(200, {{"ok", true}});
}

FakeReply share_receipts(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  auto fields = body_fields(request);
  const std::string enabled = form_field(fields, "enabled");
  // Only the exact strings true and false pass; 1, yes or an empty field get 400.
  if (enabled != "true" && enabled != "false")
    return json_error(400, "enabled must be true or false");
  context.state.update_user(user->id, [&](FakeUser& u) { u.share_receipts = enabled == "true"; });
  return json_reply(200, {{"ok", true}, {"share_receipts", enabled == "true"}});
}

// A new password ends every session of the account, this one too.
FakeReply change_password(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  auto fields = body_fields(request);
  const std::string current = form_field(fields, "current_password");
  const std::string next = form_field(fields, "new_password");
  // Lengths are compared first so the constant-time comparison never reads past either password.
  if (current.size() != user->password.size() ||
      CRYPTO_memcmp(current.data(), user->password.data(), current.size()) != 0) {
    return json_error(400, "Your current password isn't right.");
  }
  if (!strong_password(next)) return json_error(400, "Choose a stronger password.");
  context.state.update_user(user->id, [&](FakeUser& u) {
    u.password = next;
    u.must_change_password = false;
  });
  // Sessions close after the new password is stored, and the reply expires this browser's cookie
  // too.
  context.state.close_sessions_of(user->id);
  return signed_out(200, {{"ok", true}});
}

FakeReply sign_out_everywhere(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  context.state.close_sessions_of(user->id);
  return signed_out(200, {{"ok", true}});
}

FakeReply list_devices(ApiContext& context, const FakeRequest& request) {
  auto found = any_session(context, request);
  if (!found) return json_error(401, "not signed in");
  nlohmann::json list = nlohmann::json::array();
  for (const FakeDevice& d : context.devices.devices()) {
    // Only this account's devices are listed; this_device marks the one this session was opened
    // on, and a device never seen has a null last_seen_at.
    if (d.user_id != found->first.id) continue;
    list.push_back({
        {"id", d.id},
        {"name", d.name},
        {"this_device", d.id == found->second.device_id},
        {"platform", d.platform},
        {"app_version", d.app_version},
        {"created_at", d.created_at},
        {"last_seen_at", d.last_seen_at ? nlohmann::json(*d.last_seen_at) : nlohmann::json()},
    });
  }
  return json_reply(200, {{"devices", std::move(list)}, {"limit", found->first.device_limit}});
}

FakeReply remove_device(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // The route matches the /api/devices/ prefix, so this strips it: /api/devices/dev1 gives dev1.
  const std::string id = request.path.substr(std::string_view("/api/devices/").size());
  // An empty id, one with a further slash, or one that remove refuses for this account all get the
  // same 404.
  if (id.empty() || id.find('/') != std::string::npos || !context.devices.remove(id, user->id)) {
    return json_error(404, "No such device.");
  }
  return json_reply(200, {{"ok", true}});
}

// Never tells whether the address has an account: the same answer either way.
FakeReply request_reset(ApiContext& context, const FakeRequest& request) {
  auto fields = body_fields(request);
  if (auto user = context.state.user_by_email(form_field(fields, "email"))) {
    // A fresh random token goes into the account's mailbox, where a test reads it as the mailed
    // link.
    const std::string token = random_hex(24);
    context.state.update_user(user->id, [&](FakeUser& u) { u.mailbox.push_back(token); });
  }
  return json_reply(200, {{"ok", true}});
}

FakeReply reset_complete(ApiContext& context, const FakeRequest& request) {
  auto fields = body_fields(request);
  const std::string next = form_field(fields, "new_password");
  // Strength is checked before take_reset_token is called, so a weak password leaves the token
  // untouched.
  if (!strong_password(next)) return json_error(400, "Choose a stronger password.");
  auto user = context.state.take_reset_token(form_field(fields, "access_token"));
  if (!user) return json_error(400, "That reset link is invalid or has expired.");
  context.state.update_user(user->id, [&](FakeUser& u) {
    u.password = next;
    u.must_change_password = false;
  });
  // Every session closes, but no cookie is cleared, since this request is made without one.
  context.state.close_sessions_of(user->id);
  return json_reply(200, {{"ok", true}});
}

}  // namespace

// For tests to make the code an authenticator would show at a time, e.g. 59 s gives step 1;
// last_step is neither checked nor recorded.
std::string totp_for(std::string_view secret, std::int64_t unix_seconds) {
  const auto key = base32_decode(secret);
  if (!key) return {};
  return totp_code(*key, unix_seconds / kStepSeconds);
}

// Only device removal is a prefix route; with an empty suffix it serves any path under
// /api/devices/.
std::vector<ApiRoute> security_routes() {
  return {
      {"GET", "/api/account/security-status", false, security_status},
      {"POST", "/api/account/mfa/verify", false, mfa_verify},
      {"POST", "/api/account/mfa/enroll", false, mfa_enroll},
      {"POST", "/api/account/mfa/disable", false, mfa_disable},
      {"POST", "/api/account/share-receipts", false, share_receipts},
      {"POST", "/api/account/change-password", false, change_password},
      {"POST", "/api/account/sign-out-everywhere", false, sign_out_everywhere},
      {"POST", "/api/account/request-reset", false, request_reset},
      {"POST", "/api/account/reset-complete", false, reset_complete},
      {"GET", "/api/devices", false, list_devices},
      {"DELETE", "/api/devices/", true, remove_device},
  };
}

}  // namespace orvanta::testing
