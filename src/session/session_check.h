// The session check: every 300 seconds, unless the app is locked, asks the service whether it
// still accepts the session held, and signs the app out cleanly when it does not. One task for
// the life of the process; its blocking work runs on the blocking pool and is awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "base/runtime.h"
#include <functional>
#include "base/app_lock.h"
#include "platform/platform.h"
#include "proxy/upstream.h"
#include "session/session.h"

namespace orvanta {

enum class SessionCheckOutcome { NoSession, Authorized, SignedOut, Unreachable };

std::string_view outcome_name(SessionCheckOutcome outcome);

// What the session check reads of the application (the setup step passes the app's own).
struct SessionCheckContext {
  std::shared_ptr<Session> session;
  Upstream upstream;
  Runtime* runtime = nullptr;
  std::shared_ptr<Lock> lock;
  // Wipes the listing cache after a sign-out (blocking pool); none: nothing to wipe.
  std::function<void()> clear_listing_cache;
  const Platform* platform = nullptr;  // the main window goes back to "/" after a sign-out
  // Ends the sign-in with its jobs when the service no longer takes the session (a 401), before
  // anything else; none: nothing to end.
  std::function<void()> end_sign_in;
};

inline constexpr std::chrono::seconds kSessionCheckPeriod{300};

// GET /api/me with the session's cookie, unless there is none. A 401 ends the sign-in and its
// jobs, then forgets the session; any other status goes through the session side of the reply
// observers.
boost::asio::awaitable<SessionCheckOutcome> check_session(const SessionCheckContext& app);

// Waits the given time; false ends the loop (only tests end it).
using CheckSleep = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;

// One pass: skipped while locked; after a 401 the listing cache is wiped and the window goes
// back to "/".
boost::asio::awaitable<void> session_check_pass(const SessionCheckContext& app);

// Waits, checks, and again, until sleep says stop. The default sleep is a steady timer.
boost::asio::awaitable<void> session_check_loop(SessionCheckContext app, CheckSleep sleep = {});

}  // namespace orvanta
