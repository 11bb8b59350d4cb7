// Device sign-in: while locked and without a session cookie, the host asks the service for a
// challenge, has the device key sign it behind the owner's presence check, and sends the
// signature; the service answers with a new session cookie, which lands in the API client's
// cookie store. Runs as part of the /__unlock request's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "device/device.h"
#include "proxy/upstream.h"

namespace orvanta {

enum class SignInKind {
  signed_in,
  cancelled,
  refused,         // text: what the person is told
  admin_reverify,  // the service wants a password sign-in with the second factor
  turned_off,      // the key is gone or paused: a password sign-in sets it up again
  unreachable,
  device_inactive,   // only from sign_in_failure: forget the key, then turned off
  already_unlocked,  // another request unlocked while this one waited
  session_present,   // another request brought a session cookie while this one waited
};

struct SignInOutcome {
  SignInKind kind;
  std::string text;
};

inline constexpr std::string_view kSignInReason = "sign in to Orvanta";

// The outcome of a non-2xx reply of the challenge or sign-in call.
SignInOutcome sign_in_failure(int status, const nlohmann::json& body);

// The whole device sign-in; never throws for a service or key failure. The caller holds the
// device's sign_in_lock.
struct DeviceSignInContext {
  std::shared_ptr<Device> device;
  Upstream upstream;
  Runtime* runtime = nullptr;
  std::function<bool()> still_locked;        // the app's lock flag
  std::function<bool()> has_session_cookie;  // the API client holds a session cookie
};
boost::asio::awaitable<SignInOutcome> device_sign_in(const DeviceSignInContext& app);

}  // namespace orvanta
