/*
 * Unlocks the app by the owner's authentication. Callers queue on the lock's owner_auth_flight, so
 * one prompt runs at a time. The prompt runs on the blocking pool, and that pool task itself
 * clears the locked flag on confirmation. The coroutine maps what happened to unlocked,
 * already_unlocked, refused with a message, or lost.
 */
#include "lock/owner_unlock.h"

#include "base/log.h"
#include "base/semaphore.h"

namespace orvanta {
namespace {

platform::AuthResult authenticate(Lock& lock, platform::OwnerAuth* auth) {
  if (auth == nullptr) {
    return {platform::AuthOutcome::unavailable,
            "this computer can't check your login password: no authentication is set up"};
  }
  platform::AuthResult result = auth->authenticate(kOwnerAuthReason);
  if (result.outcome == platform::AuthOutcome::confirmed) {
    lock.locked.store(false);
    log::info(log::Target::lock, "unlocked");
  } else if (result.message.empty()) {
    // A result that is not confirmed and has no text gets a generic message, so refused always
    // carries words for the page.
    result.message = "Couldn't unlock — try again";
  }
  return result;
}

}  // namespace

asio::awaitable<OwnerUnlockResult> unlock_with_owner_auth(Lock& lock, platform::OwnerAuth* auth,
                                                          Runtime& runtime) {
  Permits flight = co_await lock.owner_auth_flight.acquire();
  // The unlock that held the flight may have done the work already.
  if (!lock.locked.load()) co_return OwnerUnlockResult{OwnerUnlock::already_unlocked, {}};

  auto task = [&lock, auth] { return authenticate(lock, auth); };
  platform::AuthResult result;
  try {
    result = co_await run_blocking(runtime, task);
  } catch (...) {
    co_return OwnerUnlockResult{OwnerUnlock::lost, {}};
  }
  if (result.outcome != platform::AuthOutcome::confirmed) {
    co_return OwnerUnlockResult{OwnerUnlock::refused, std::move(result.message)};
  }
  co_return OwnerUnlockResult{OwnerUnlock::unlocked, {}};
}

}  // namespace orvanta
