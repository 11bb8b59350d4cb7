#include "lib/unlock_route.h"

#include "base/log.h"
#include "device/sign_in.h"
#include "session/session_check.h"

namespace orvanta {
namespace {

bool has_session_cookie(const UnlockContext& app) {
  return app.session && app.session->api_cookie_header().has_value();
}

bool device_sign_in_ready(const UnlockContext& app) {
  return app.device && app.device->sign_in_ready();
}

// The service wants a password sign-in: the saved session goes, the app opens on the notice.
asio::awaitable<Reply> reply_sign_in_required(const UnlockContext& app, std::string_view notice) {
  auto forget = [session = app.session, sessions = app.sessions] {
    if (sessions) sessions->set_open_files_user(std::nullopt);
    if (session) session->forget_session();
  };
  try {
    co_await run_blocking(*app.runtime, forget);
  } catch (...) {
  }
  app.lock->locked.store(false);
  co_return json_response(200, {{"signin", notice}});
}

asio::awaitable<Reply> owner_unlock(const UnlockContext& app) {
  const OwnerUnlockResult result =
      co_await orvanta::unlock_with_owner_auth(*app.lock, app.owner_auth, *app.runtime);
  switch (result.kind) {
    case OwnerUnlock::already_unlocked:
      co_return empty_response(204);
    case OwnerUnlock::refused:
      co_return json_error(401, result.text);
    case OwnerUnlock::lost:
      co_return json_error(500, "unlock failed");
    case OwnerUnlock::unlocked:
      break;
  }

  const std::shared_ptr<Session> session = app.session;
  if (session && session->restore_pending()) {
    try {
      auto restore = [session] { return session->restore_session(); };
      if (co_await run_blocking(*app.runtime, restore)) {
        std::function<void()> clear;
        if (app.disk_cache) clear = [cache = app.disk_cache] { cache->clear_cache(); };
        const SessionCheckContext check{app.session, app.upstream,     app.runtime,
                                        app.lock,    std::move(clear), app.platform};
        const SessionCheckOutcome checked = co_await check_session(check);
        log::info(log::Target::root, "session check after unlock: {}", outcome_name(checked));
      }
    } catch (...) {
      // The app is unlocked either way; the page signs in again if the session is gone.
    }
  }
  co_return empty_response(204);
}

asio::awaitable<Reply> act_on(const UnlockContext& app, SignInOutcome outcome) {
  switch (outcome.kind) {
    case SignInKind::signed_in: {
      auto save = [session = app.session] {
        if (session) session->save_fresh_session();
      };
      try {
        co_await run_blocking(*app.runtime, save);
      } catch (...) {
      }
      app.lock->locked.store(false);
      log::info(log::Target::lock, "unlocked by device sign-in");
      co_return empty_response(204);
    }
    case SignInKind::already_unlocked:
      co_return empty_response(204);
    case SignInKind::cancelled:
      co_return json_error(401, "Unlock was cancelled");
    case SignInKind::refused:
      co_return json_error(401, outcome.text);
    case SignInKind::admin_reverify:
      co_return co_await reply_sign_in_required(app, kReverifyNotice);
    case SignInKind::turned_off:
    case SignInKind::device_inactive:
      co_return co_await reply_sign_in_required(app, kTurnedOffNotice);
    case SignInKind::session_present:  // the caller authenticates the owner instead
    case SignInKind::unreachable:
      co_return json_error(503, "Can't reach Orvanta — check your connection and try again");
  }
  co_return json_error(500, "unlock failed");
}

}  // namespace

asio::awaitable<Reply> handle_unlock(const UnlockContext& app) {
  if (!app.lock->locked.load()) co_return empty_response(204);
  // Without a blocking pool nobody can be asked: the same answer as without an authentication.
  if (app.runtime == nullptr) {
    co_return json_error(
        401, "this computer can't check your login password: no authentication is set up");
  }
  if (device_sign_in_ready(app)) {
    // Held until the outcome is acted on, so a second unlock that waited finds the app
    // unlocked rather than a fresh cookie with the lock still set. The cookie is read only
    // under it: the first sign-in puts its cookie in the jar before it unlocks.
    Permits held = co_await app.device->sign_in_lock().acquire();
    if (!app.lock->locked.load()) co_return empty_response(204);
    if (has_session_cookie(app)) {
      held = {};
      co_return co_await owner_unlock(app);
    }
    const Lock* lock = app.lock.get();
    const Session* session = app.session.get();
    const DeviceSignInContext signing{
        app.device, app.upstream, app.runtime, [lock] { return lock->locked.load(); },
        [session] { return session != nullptr && session->api_cookie_header().has_value(); }};
    SignInOutcome outcome = co_await device_sign_in(signing);
    const bool to_owner =
        outcome.kind == SignInKind::session_present ||
        (outcome.kind == SignInKind::unreachable && app.session && app.session->restore_pending());
    if (!to_owner) co_return co_await act_on(app, std::move(outcome));
  }
  co_return co_await owner_unlock(app);
}

}  // namespace orvanta
