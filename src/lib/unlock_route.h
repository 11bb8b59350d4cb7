// The router's /__unlock handling: the way out of the locked state. A device sign-in when this
// machine has a ready device key and no session cookie, else the owner's authentication (which also
// restores a saved session). Runs on the request's task; prompts and the secret store on the
// blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "base/replies.h"
#include "base/runtime.h"
#include "cache/disk_cache.h"
#include "device/device.h"
#include "base/app_lock.h"
#include "lock/owner_unlock.h"
#include "opens/sessions.h"
#include "platform/owner_auth.h"
#include "platform/platform.h"
#include "proxy/upstream.h"
#include "session/session.h"

namespace orvanta {

inline constexpr std::string_view kReverifyNotice =
    "For your security, admins sign in with their password and 2FA code on each device every 30 "
    "days.";
inline constexpr std::string_view kTurnedOffNotice =
    "Device sign-in was turned off for this computer. Sign in with your password to set it up "
    "again.";

// What the unlock reads of the application (the router passes the app's own).
struct UnlockContext {
  std::shared_ptr<Lock> lock;
  std::shared_ptr<Device> device;
  std::shared_ptr<Session> session;
  Upstream upstream;
  Runtime* runtime = nullptr;
  platform::OwnerAuth* owner_auth = nullptr;  // none: the owner cannot be authenticated
  std::shared_ptr<DiskCache> disk_cache;      // for the session check after a restore
  const Platform* platform = nullptr;
  std::shared_ptr<Sessions> sessions;  // the open-files user goes with the session
};

// POST /__unlock (the router has checked the method).
boost::asio::awaitable<Reply> handle_unlock(const UnlockContext& app);

}  // namespace orvanta
