// /__unlock: the way out of the locked state. A device sign-in when this machine has a ready
// device key and no session cookie, else the owner's authentication (which also restores a
// saved session). Runs on the request's task; prompts and the secret store on the blocking
// pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/replies.h"

namespace orvanta {

struct App;

inline constexpr std::string_view kOwnerAuthReason = "unlock Orvanta";
inline constexpr std::string_view kReverifyNotice =
    "For your security, admins sign in with their password and 2FA code on each device every 30 "
    "days.";
inline constexpr std::string_view kTurnedOffNotice =
    "Touch ID sign-in was turned off for this Mac. Sign in with your password to set it up again.";

boost::asio::awaitable<Reply> handle_unlock(App& app, const Request& request);

}  // namespace orvanta
