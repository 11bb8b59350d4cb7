// Unlocking by the owner's authentication (the lock module's half of /__unlock): one
// authentication at a time, the prompt on the blocking pool, the lock flag cleared by the
// authenticating task itself once the owner is confirmed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/app_lock.h"
#include "platform/owner_auth.h"

namespace orvanta {

inline constexpr std::string_view kOwnerAuthReason = "unlock Orvanta";

enum class OwnerUnlock {
  unlocked,          // the owner was confirmed; the flag is cleared
  already_unlocked,  // another unlock finished while this one waited: no prompt
  refused,           // text: why, for the page
  lost,              // the authentication task ended without a result
};

struct OwnerUnlockResult {
  OwnerUnlock kind;
  std::string text;
};

// auth may be absent: nobody can be authenticated then.
boost::asio::awaitable<OwnerUnlockResult> unlock_with_owner_auth(Lock& lock,
                                                                 platform::OwnerAuth* auth,
                                                                 Runtime& runtime);

}  // namespace orvanta
