/*
 * Implements sign-out for the locked app. Previews close first. The steps then run in list order,
 * on the blocking pool when a runtime is set and inline otherwise. The lock flag is cleared
 * whatever the steps did, and the reply is 204.
 */
#include "lock/lock_routes.h"

#include <exception>
#include <string>

#include "base/guarded.h"

namespace orvanta {

void sign_out_cleanup(const std::vector<SignOutStep>& steps) {
  for (const SignOutStep& step : steps) {
    if (step.run) guarded("sign-out: " + std::string(step.name), step.run);
  }
}

asio::awaitable<Reply> handle_forget(const SignOutContext& app) {
  if (app.looks != nullptr) app.looks->close_all_previews();
  try {
    if (app.runtime != nullptr) {
      // The init-capture copies the step vector, so the pool task does not refer to the caller's
      // context.
      auto cleanup = [steps = app.steps] { sign_out_cleanup(steps); };
      co_await run_blocking(*app.runtime, cleanup);
    } else {
      sign_out_cleanup(app.steps);
    }
  } catch (...) {
    // A failed or lost clean-up task must not keep the app locked.
  }
  app.lock.locked.store(false);
  co_return empty_response(204);
}

}  // namespace orvanta
