#include "lib/router.h"

#include <array>
#include <exception>
#include <optional>

#include "assets/pages.h"
#include "base/ids.h"
#include "base/log.h"
#include "cache/listing_key.h"
#include "lib/local_routes.h"
#include "lib/request_origin.h"
#include "lib/runtime.h"
#include "proxy/proxy.h"
#include "proxy/storage_proxy.h"

namespace orvanta {
namespace {

// "/__upload" or anything below it ("/__upload/…"), but not "/__uploads".
bool is_route_or_below(std::string_view path, std::string_view route) {
  return path == route ||
         (path.starts_with(route) && path.size() > route.size() && path[route.size()] == '/');
}

Reply method_not_allowed() {
  return json_error(405, "method not allowed");
}

// Every path that no route claims: a built-in page or script, or 404.
Reply serve_page(App& app, const Request& request) {
  if (!app.config) return text_response(404, "not found");
  const std::shared_ptr<Session> session = app.session;
  return serve_asset(request, app.config->files, [session]() -> UiPrefs {
    return session ? session->prefs().ui() : UiPrefs{};
  });
}

// The check-in row: "/__open/" + 32 hexadecimal digits + "/checkin", matched on its ends.
bool looks_like_checkin(std::string_view path) {
  return path.size() >= 16 && path.starts_with("/__open/") && path.ends_with("/checkin");
}

// 1 to 1000 texts under "names"; other elements are ignored.
bool names_dropped_items(const Request& request) {
  const nlohmann::json body = body_json(request.body);
  if (!body.is_object()) return false;
  const auto it = body.find("names");
  if (it == body.end() || !it->is_array()) return false;
  std::size_t names = 0;
  for (const auto& n : *it) names += n.is_string() ? 1 : 0;
  return names >= 1 && names <= 1000;
}

asio::awaitable<Reply> forget(App& app, const Request& request) {
  if (request.method != "POST") co_return method_not_allowed();
  if (app.looks) app.looks->close_all_previews();
  try {
    if (app.runtime != nullptr) {
      auto cleanup = [steps = app.sign_out_steps] { sign_out_cleanup(steps); };
      co_await run_blocking(*app.runtime, cleanup);
    } else {
      sign_out_cleanup(app.sign_out_steps);
    }
  } catch (...) {
    // A failed or lost clean-up task must not keep the app locked.
  }
  app.lock->locked.store(false);
  co_return empty_response(204);
}

asio::awaitable<Reply> unlock(App& app, const Request& request) {
  if (request.method != "POST") co_return method_not_allowed();
  if (!app.lock->locked.load()) co_return empty_response(204);
  // Device sign-in and the owner's authentication come with the lock module; until then the
  // only way out of the lock is to sign out.
  co_return json_error(401, "Unlocking isn't available yet: sign out, then sign in again");
}

// The route table, after the lock gate.
asio::awaitable<Reply> dispatch(App& app, Request& request) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;

  if (path == "/__prefs") {  // 1
    if (method != "GET" && method != "POST") co_return method_not_allowed();
    if (!app.session) co_return serve_page(app, request);
    co_return handle_prefs(app.session->prefs(), request);
  }
  if (path == "/__cache") {  // 2
    if (method != "GET") co_return method_not_allowed();
    if (!cache_key_from_query(request.query)) co_return json_error(400, "not a cached listing");
    co_return empty_response(404);  // nothing is cached yet
  }
  if (looks_like_checkin(path) && method == "POST") {  // 3
    if (path.size() != 48 || !is_hex_id(path.substr(8, 32))) {
      co_return json_error(400, "bad session id");
    }
    co_return serve_page(app, request);
  }
  if (path == "/__open" || path.starts_with("/__open/")) co_return serve_page(app, request);    // 4
  if (path.starts_with("/api/")) co_return co_await handle_api_proxy(app, std::move(request));  // 5
  if (path == "/__s3") co_return co_await handle_storage_proxy(app, std::move(request));        // 6
  if (path == "/__drop") {                                                                      // 7
    if (method != "POST") co_return method_not_allowed();
    if (!names_dropped_items(request)) co_return json_error(400, "no dropped items named");
    co_return serve_page(app, request);
  }
  if (path == "/__log") {  // 8
    if (method != "POST") co_return method_not_allowed();
    co_return handle_log(request);
  }
  if (path == "/__progress") {  // 9
    if (method != "POST") co_return method_not_allowed();
    co_return handle_progress(app, request);
  }
  for (std::string_view route : {"/__upload", "/__ingest", "/__download", "/__update"}) {  // 10-13
    if (is_route_or_below(path, route)) co_return serve_page(app, request);
  }
  co_return serve_page(app, request);  // 14
}

asio::awaitable<Reply> route(App& app, Request request) {
  std::optional<TransferGuard> transfer;
  if (is_transfer_path(request.path)) transfer.emplace(app.activity, *app.platform.clock);
  if (auto refused = refuse_other_origins(app.page_origin, request)) co_return *refused;

  if (request.path == "/__unlock") co_return co_await unlock(app, request);
  if (request.path == "/__forget") co_return co_await forget(app, request);

  if (app.lock->locked.load()) {
    if (request.path.starts_with("/api/") || request.path.starts_with("/__")) {
      co_return json_error(423, "Orvanta is locked");
    }
    co_return lock_page();
  }
  co_return co_await dispatch(app, request);
}

}  // namespace

bool is_transfer_path(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kLocalPrefixes = {"/__upload", "/__ingest",
                                                                     "/__download", "/__drop"};
  static constexpr std::array<std::string_view, 6> kApiExact = {
      "/api/upload-plans",   "/api/upload-url",      "/api/ensure-folders",
      "/api/finalize-plans", "/api/finalize-upload", "/api/download-folder"};
  static constexpr std::array<std::string_view, 3> kApiPrefixes = {
      "/api/download/", "/api/download-plan/", "/api/download-folder/"};
  for (auto p : kLocalPrefixes) {
    if (path.starts_with(p)) return true;
  }
  for (auto p : kApiExact) {
    if (path == p) return true;
  }
  for (auto p : kApiPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

void sign_out_cleanup(const std::vector<SignOutStep>& steps) {
  for (const SignOutStep& step : steps) {
    try {
      if (step.run) step.run();
    } catch (const std::exception& e) {
      log::warn(log::Target::root, "sign-out: {} failed: {}", step.name, e.what());
    } catch (...) {
      log::warn(log::Target::root, "sign-out: {} failed", step.name);
    }
  }
}

}  // namespace orvanta

namespace orvanta {

asio::awaitable<Reply> route_request(App& app, Request request) {
  try {
    co_return co_await route(app, std::move(request));
  } catch (const std::exception& e) {
    log::error(log::Target::root, "request failed: {}", e.what());
  } catch (...) {
    log::error(log::Target::root, "request failed");
  }
  co_return json_error(500, "internal error");
}

std::vector<SignOutStep> default_sign_out_steps(App& app) {
  return {
      {"forget_session",
       [s = app.session] {
         if (s) s->forget_session();
       }},
      {"pause_device_sign_in",
       [d = app.device] {
         if (d) d->pause_device_sign_in();
       }},
      {"clear_cache",
       [c = app.disk_cache] {
         if (c) c->clear_cache();
       }},
      {"close_unchanged_sessions",
       [s = app.sessions] {
         if (s) s->close_unchanged_sessions();
       }},
  };
}

}  // namespace orvanta
