/*
 * Signs in with the device key: asks the service for a challenge for the stored device id, checks
 * that it is for that device, has the module sign it on the blocking pool and posts the signature
 * back. Every exit is a SignInOutcome. post_json reports only whether a reply arrived, its status
 * and its body as JSON or null. A dead key (a handle that won't decode, an unusable key or an
 * inactive device) forgets the record and reports turned_off. sign_in_failure maps the service's
 * error replies for both the challenge and the sign-in step.
 */
#include "device/sign_in.h"

#include "base/json.h"
#include "base/ids.h"
#include "base/log.h"
#include "device/sign_in_challenge.h"
#include "http/service_api.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

SignInOutcome refused(std::string text) {
  return {SignInKind::refused, std::move(text)};
}

const nlohmann::json* text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

struct Posted {
  bool sent = false;
  int status = 0;
  nlohmann::json body;
};

asio::awaitable<Posted> post_json(const Upstream& up, std::string_view path,
                                  const nlohmann::json& body) {
  Posted out;
  // sent stays false when there is no client, the request can't be built or sending fails; callers
  // treat that as unreachable.
  if (!up.api_client) co_return out;
  Result<http::Request> request = api_request(up, "POST", path);
  if (!request) co_return out;
  http::set_json_body(*request, body);
  Result<http::Response> reply = co_await up.api_client->send(std::move(*request));
  if (!reply) co_return out;
  out.sent = true;
  out.status = reply->status;
  out.body = json_or_null(reply->body);
  // A body that isn't JSON becomes null, so text_member finds nothing in it.
  if (out.body.is_discarded()) out.body = nullptr;
  co_return out;
}

// The key is dead: the record goes, on the blocking pool.
asio::awaitable<void> forget_key(Runtime& runtime, std::shared_ptr<Device> device) {
  auto forget = [device] { device->forget_device_key(); };
  co_await run_blocking(runtime, forget);
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

SignInOutcome sign_in_failure(int status, const nlohmann::json& body) {
  // Only 429 and 401 are refusals; any other failing status reads as unreachable.
  if (status == 429) return refused("Too many tries — wait a minute and try again");
  if (status == 401) {
    const nlohmann::json* error = text_member(body, "error");
    // Two 401 error codes get kinds of their own; device_inactive then makes device_sign_in forget
    // the key.
    if (error && *error == "device_inactive") return {SignInKind::device_inactive, {}};
    if (error && *error == "reverify") return {SignInKind::admin_reverify, {}};
    return refused("Couldn't sign in with this computer's device key — try again");
  }
  return {SignInKind::unreachable, {}};
}

asio::awaitable<SignInOutcome> device_sign_in(const DeviceSignInContext& app) {
  const std::shared_ptr<Device> device = app.device;
  if (!device || app.runtime == nullptr) co_return SignInOutcome{SignInKind::turned_off, {}};
  Runtime& runtime = *app.runtime;

  // Another request may have finished while this one waited: find the state anew.
  if (app.still_locked && !app.still_locked())
    co_return SignInOutcome{SignInKind::already_unlocked, {}};
  // As with still_locked, an unset hook skips its check; a session cookie that is already there
  // leaves nothing to do.
  if (app.has_session_cookie && app.has_session_cookie()) {
    co_return SignInOutcome{SignInKind::session_present, {}};
  }

  const std::optional<DeviceRecord> record = device->record();
  // A paused record is treated as no record.
  if (!record || record->paused) co_return SignInOutcome{SignInKind::turned_off, {}};

  const nlohmann::json asked = {{"device_id", record->device_id}};
  const Posted challenge = co_await post_json(app.upstream, "/api/devices/challenge", asked);
  if (!challenge.sent) co_return SignInOutcome{SignInKind::unreachable, {}};
  // Collects the failure from either POST; after both, only its device_inactive case gets extra
  // handling.
  SignInOutcome failed{SignInKind::unreachable, {}};
  if (!success(challenge.status)) {
    failed = sign_in_failure(challenge.status, challenge.body);
  } else {
    const nlohmann::json* id = text_member(challenge.body, "challenge_id");
    const nlohmann::json* text = text_member(challenge.body, "challenge");
    // A success reply lacking either text is treated as unreachable.
    if (!id || !text) co_return SignInOutcome{SignInKind::unreachable, {}};
    const std::string challenge_text = text->get<std::string>();
    // The challenge must be for this record's device before the key signs it; otherwise nothing is
    // signed.
    if (!challenge_is_for(challenge_text, record->device_id)) {
      log::warn(log::Target::device, "device sign-in: unexpected challenge");
      co_return refused("Couldn't sign in — try again");
    }
    std::optional<std::vector<unsigned char>> handle = base64_decode(record->handle);
    // A handle that isn't valid Base64 can never be used, so the record is dropped.
    if (!handle) {
      co_await forget_key(runtime, device);
      co_return SignInOutcome{SignInKind::turned_off, {}};
    }

    // The lambda holds its own handle and challenge text by value, since it runs on the blocking
    // pool while this coroutine is suspended.
    auto sign = [device, handle = std::move(*handle), challenge_text] {
      return device->keys().se_sign(handle, challenge_text, kSignInReason);
    };
    // A placeholder error that the signing result overwrites.
    std::expected<std::vector<unsigned char>, SignFailure> signature =
        std::unexpected(SignFailure{SignError::other, {}});
    try {
      signature = co_await run_blocking(runtime, sign);
    } catch (...) {
      co_return refused("Couldn't use this computer's device key — try again");
    }
    if (!signature) {
      switch (signature.error().kind) {
        case SignError::cancelled:
          co_return SignInOutcome{SignInKind::cancelled, {}};
        case SignError::not_matched:
          co_return refused("That password didn't work — try again");
        case SignError::key_unusable:
          // An unusable key is forgotten so the next full sign-in sets up a new one.
          co_await forget_key(runtime, device);
          co_return SignInOutcome{SignInKind::turned_off, {}};
        case SignError::other:
          log::warn(log::Target::device, "device sign-in: {}", signature.error().message);
          co_return refused("Couldn't use this computer's device key — try again");
      }
    }

    const nlohmann::json answer = {
        {"challenge_id", id->get<std::string>()},
        {"device_id", record->device_id},
        {"signature", base64_encode(std::span<const unsigned char>(*signature))}};
    const Posted signed_in = co_await post_json(app.upstream, "/api/devices/sign-in", answer);
    if (!signed_in.sent) co_return SignInOutcome{SignInKind::unreachable, {}};
    if (success(signed_in.status)) {
      log::info(log::Target::device, "signed in with the device key");
      co_return SignInOutcome{SignInKind::signed_in, {}};
    }
    failed = sign_in_failure(signed_in.status, signed_in.body);
  }
  // An inactive device from either step forgets the key; any other failure goes back as it is.
  if (failed.kind == SignInKind::device_inactive) {
    co_await forget_key(runtime, device);
    co_return SignInOutcome{SignInKind::turned_off, {}};
  }
  co_return failed;
}

}  // namespace orvanta
