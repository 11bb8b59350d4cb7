// POST /api/devices/enroll, /api/devices/challenge and /api/devices/sign-in.
#include "fake_service/api_device.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <ctime>
#include <memory>

#include "device/sign_in_challenge.h"
#include "fake_service/api_service.h"
#include "fake_service/ssl_holders.h"

namespace orvanta::testing {

namespace {

// The text must be a whole number of 4-character groups. EVP_DecodeBlock writes 3 bytes per group
// and counts padding as decoded zero bytes, so one byte is dropped for each trailing '='. For
// example, 4 characters ending in "==" come out as 1 byte.
std::optional<std::string> base64_decode_text(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// A body that is not an object, including the value left by a failed parse, gives nullptr. So does
// a key that is absent or not a string.
const nlohmann::json* text_field(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? &*it : nullptr;
}

// Looks up the switch set for this call name. Under normal or wrong_prefix the call goes on as
// usual (challenge handles wrong_prefix itself), and every other switch gives its fixed error
// reply.
std::optional<FakeReply> switched(ApiContext& context, std::string_view call) {
  switch (context.devices.switch_for(call)) {
    case DeviceSwitch::normal:
    case DeviceSwitch::wrong_prefix:
      return std::nullopt;
    case DeviceSwitch::device_inactive:
      return json_error(401, "device_inactive");
    case DeviceSwitch::reverify:
      return json_error(401, "reverify");
    case DeviceSwitch::too_many:
      return json_error(429, "slow down");
    case DeviceSwitch::server_error:
      return json_error(500, "internal error");
  }
  // Reached only with a value outside the enumerators listed above.
  return std::nullopt;
}

FakeReply enroll(ApiContext& context, const FakeRequest& request) {
  auto user = signed_in_user(context, request);
  if (!user) return json_error(401, "not signed in");
  // Parsing with exceptions off turns bad JSON into a discarded value, which text_field rejects,
  // so it ends in the 400 below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json* key = text_field(body, "public_key");
  const std::optional<std::string> raw =
      key ? base64_decode_text(key->get<std::string>()) : std::nullopt;
  // The key must decode to 65 bytes starting with 0x04, the uncompressed form of an EC point.
  if (!raw || raw->size() != 65 || (*raw)[0] != 0x04) return json_error(400, "bad public key");
  // Checked after the key is validated, so a bad key never uses up a queued refusal.
  if (context.devices.take_refusal()) {
    return json_error(409, "This device key can't be used. Make a new one.");
  }
  FakeDevice device;
  device.user_id = user->id;
  device.public_key = key->get<std::string>();
  // Each optional field is copied only when it is present as a string.
  for (auto [field, slot] :
       {std::pair{"name", &device.name}, std::pair{"platform", &device.platform},
        std::pair{"app_version", &device.app_version}}) {
    if (const nlohmann::json* v = text_field(body, field)) *slot = v->get<std::string>();
  }
  bool renewed = false;
  // Sets renewed when the key and user match a device that is already known.
  device = context.devices.enrol(device, renewed);
  return json_reply(200, {{"device_id", device.id}, {"renewed", renewed}});
}

FakeReply challenge(ApiContext& context, const FakeRequest& request) {
  // The switch is checked before the body is read, so a forced error wins even over a malformed
  // request.
  if (auto reply = switched(context, "challenge")) return *reply;
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json* id = text_field(body, "device_id");
  if (!id) return json_error(400, "device_id required");
  auto device = context.devices.device(id->get<std::string>());
  if (!device || !device->active) return json_error(401, "device_inactive");
  // Under wrong_prefix the challenge text carries a prefix that differs from kSignInPrefix.
  const bool wrong = context.devices.switch_for("challenge") == DeviceSwitch::wrong_prefix;
  auto [challenge_id, text] = context.devices.new_challenge(
      device->id, wrong ? std::string_view("orvanta-desktop-sign-in-v0") : kSignInPrefix);
  return json_reply(200, {{"challenge_id", challenge_id}, {"challenge", text}});
}

FakeReply sign_in(ApiContext& context, const FakeRequest& request) {
  if (auto reply = switched(context, "sign-in")) return *reply;
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  const nlohmann::json* challenge_id = text_field(body, "challenge_id");
  const nlohmann::json* device_id = text_field(body, "device_id");
  const nlohmann::json* signature = text_field(body, "signature");
  if (!challenge_id || !device_id || !signature) return json_error(400, "missing fields");
  // Taking the challenge removes it first, so a challenge works at most once, even when the device
  // id then fails to match.
  auto taken = context.devices.take_challenge(challenge_id->get<std::string>());
  if (!taken || taken->first != device_id->get<std::string>()) {
    return json_error(401, "unknown challenge");
  }
  auto device = context.devices.device(taken->first);
  if (!device || !device->active) return json_error(401, "device_inactive");
  // The signature is base64 text that decodes to DER, and it is verified against the exact
  // challenge text that was issued.
  const std::optional<std::string> der = base64_decode_text(signature->get<std::string>());
  if (!der || !verify_device_signature(device->public_key, taken->second, *der)) {
    return json_error(401, "bad signature");
  }
  auto user = context.state.user(device->user_id);
  if (!user) return json_error(401, "device_inactive");
  // The device key stands in for the second factor.
  const std::string token = context.state.open_session(user->id, device->id);
  // Records the sign-in time as the device's last_seen_at.
  context.devices.touch(device->id, std::time(nullptr));
  FakeReply reply = json_reply(200, {{"ok", true}, {"user", user_json(*user)}});
  reply.headers.emplace_back("set-cookie", session_cookie(token, /*expire=*/false));
  return reply;
}

// Deleters so that unique_ptr frees each OpenSSL object on every return path.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};

}  // namespace

bool verify_device_signature(const std::string& public_key, std::string_view message,
                             const std::string& der) {
  // Rebuilds an EC public key on prime256v1 from the 65-byte point, then verifies the DER
  // signature over message with SHA-256. Any failed step returns false, and EVP_DigestVerify gives
  // 1 only for a valid signature.
  const std::optional<std::string> point = base64_decode_text(public_key);
  if (!point || point->size() != 65) return false;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                       point->size()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  // Takes ownership of the key made by EVP_PKEY_fromdata.
  PkeyPtr key(raw);
  MdCtxPtr md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

FakeDevice DeviceRegistry::enrol(const FakeDevice& device, bool& renewed) {
  // Matching takes both the same key and the same user. A match is reactivated and returned with
  // renewed set; the same key under another user makes a new device. A new device gets a "dev_"
  // id, and created_at is set to now when it is zero.
  std::lock_guard lock(mutex_);
  for (auto& [id, known] : devices_) {
    if (known.public_key == device.public_key && known.user_id == device.user_id) {
      renewed = true;
      known.active = true;
      return known;
    }
  }
  renewed = false;
  FakeDevice made = device;
  made.id = "dev_" + random_hex(8);
  if (made.created_at == 0) made.created_at = std::time(nullptr);
  devices_[made.id] = made;
  return made;
}

// Returns a copy, so a caller's edits do not reach the registry.
std::optional<FakeDevice> DeviceRegistry::device(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeDevice> DeviceRegistry::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeDevice> out;
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

// An unknown id is ignored.
void DeviceRegistry::touch(std::string_view id, std::int64_t when) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.last_seen_at = when;
}

FakeDevice DeviceRegistry::add(FakeDevice device) {
  // Keeps a given id or makes a "dev_" one, and overwrites any entry with the same id.
  if (device.id.empty()) device.id = "dev_" + random_hex(8);
  std::lock_guard lock(mutex_);
  devices_[device.id] = device;
  return device;
}

// Removes the device only when it belongs to user_id; otherwise the registry is left as it was.
bool DeviceRegistry::remove(std::string_view id, std::string_view user_id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end() || it->second.user_id != user_id) return false;
  devices_.erase(it);
  return true;
}

void DeviceRegistry::set_active(std::string_view id, bool active) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it != devices_.end()) it->second.active = active;
}

std::pair<std::string, std::string> DeviceRegistry::new_challenge(std::string_view device_id,
                                                                  std::string_view prefix) {
  // The text is prefix + device id + kSignInSeparator + random hex, stored under a "chl_" id
  // together with the device it was issued to.
  std::string id = "chl_" + random_hex(12);
  std::string text =
      std::string(prefix) + std::string(device_id) + kSignInSeparator + random_hex(16);
  std::lock_guard lock(mutex_);
  challenges_[id] = {std::string(device_id), text};
  return {id, text};
}

std::optional<std::pair<std::string, std::string>> DeviceRegistry::take_challenge(
    std::string_view id) {
  // Erasing on lookup makes each challenge single-use.
  std::lock_guard lock(mutex_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return std::nullopt;
  auto out = it->second;
  challenges_.erase(it);
  return out;
}

void DeviceRegistry::set_switch(std::string_view call, DeviceSwitch value) {
  std::lock_guard lock(mutex_);
  switches_[std::string(call)] = value;
}

// A call with no switch set behaves as normal.
DeviceSwitch DeviceRegistry::switch_for(std::string_view call) const {
  std::lock_guard lock(mutex_);
  auto it = switches_.find(call);
  return it == switches_.end() ? DeviceSwitch::normal : it->second;
}

void DeviceRegistry::refuse_enrolments(int count) {
  std::lock_guard lock(mutex_);
  // Replaces any count that is left rather than adding to it.
  refusals_ = count;
}

// Each true answer uses up one refusal; once the count reaches zero, enrolments are accepted
// again.
bool DeviceRegistry::take_refusal() {
  std::lock_guard lock(mutex_);
  if (refusals_ <= 0) return false;
  --refusals_;
  return true;
}

std::vector<ApiRoute> device_routes() {
  return {
      {"POST", "/api/devices/enroll", false, enroll},
      {"POST", "/api/devices/challenge", false, challenge},
      {"POST", "/api/devices/sign-in", false, sign_in},
  };
}

}  // namespace orvanta::testing
