// The two routes that work while the app is locked: /__unlock (lock/unlock.h) and /__forget
// (sign-out). The
// router has checked the method (POST) and runs them before its lock gate, in the request's
// task; the sign-out's blocking steps run on the blocking pool and are awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>
#include <vector>

#include "base/replies.h"
#include "base/runtime.h"
#include "base/app_lock.h"
#include "quicklook/looks.h"

namespace orvanta {

// One step of sign-out; it runs whatever the step before it did.
struct SignOutStep {
  std::string_view name;
  std::function<void()> run;
};

// Runs each sign-out step in order, whatever the one before it did; failures are logged.
void sign_out_cleanup(const std::vector<SignOutStep>& steps);

// What sign-out reads of the application (the router passes the app's own).
struct SignOutContext {
  Lock& lock;
  Looks* looks = nullptr;
  Runtime* runtime = nullptr;  // none: the steps run on the request's task
  const std::vector<SignOutStep>& steps;
};

// POST /__forget: closes the previews, runs the sign-out steps, unlocks, 204.
boost::asio::awaitable<Reply> handle_forget(const SignOutContext& app);

}  // namespace orvanta
