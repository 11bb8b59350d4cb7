#include "lib/router.h"

#include <array>
#include <exception>
#include <optional>
#include <span>

#include "assets/pages.h"
#include "autosave/autosave.h"
#include "base/log.h"
#include "lib/request_origin.h"
#include "lib/setup.h"
#include "cache/cache_route.h"
#include "download/download_route.h"
#include "drops/drop_route.h"
#include "ingest/ingest_route.h"
#include "local/local_routes.h"
#include "local/main_window.h"
#include "lock/idle_lock.h"
#include "lock/lock_routes.h"
#include "lib/unlock_route.h"
#include "opens/open_routes.h"
#include "proxy/proxy.h"
#include "proxy/storage_proxy.h"
#include "proxy/url_checks.h"
#include "session/prefs.h"
#include "upload/upload.h"

namespace orvanta {
namespace {

// Handlers take the request itself: the proxies move its body on (it may hold a password).
using Handler = asio::awaitable<Reply> (*)(App& app, Request& request);

// How a row matches the path. Paths are compared byte for byte, never decoded.
enum class Match {
  exact,     // the whole path
  prefix,    // the path begins with the text
  or_below,  // the text itself, or the text followed by "/…" ("/__upload", "/__upload/x")
  checkin,   // "/__open/" … "/checkin", matched on its two ends
  any,       // every path
};

// What the methods of a row mean.
enum class Methods {
  owner,    // any method reaches the handler, which checks it
  checked,  // another method gets 405 "method not allowed" from the router
  matched,  // another method does not match the row, and the table goes on
};

struct Route {
  Match match;
  std::string_view path;
  Methods rule;
  std::array<std::string_view, 2> methods;  // unused places stay empty
  Handler handler;
};

bool path_matches(const Route& route, std::string_view path) {
  switch (route.match) {
    case Match::exact:
      return path == route.path;
    case Match::prefix:
      return path.starts_with(route.path);
    case Match::or_below:
      return path == route.path ||
             (path.starts_with(route.path) && path.size() > route.path.size() &&
              path[route.path.size()] == '/');
    case Match::checkin:
      return is_checkin_path(path);
    case Match::any:
      return true;
  }
  return false;
}

bool method_listed(const Route& route, std::string_view method) {
  for (std::string_view m : route.methods) {
    if (!m.empty() && m == method) return true;
  }
  return false;
}

// The first row that claims the request, or nothing.
const Route* find_route(std::span<const Route> table, const Request& request) {
  for (const Route& route : table) {
    if (!path_matches(route, request.path)) continue;
    if (route.rule == Methods::matched && !method_listed(route, request.method)) continue;
    return &route;
  }
  return nullptr;
}

// The one place where a row's methods are enforced.
asio::awaitable<Reply> serve(const Route& route, App& app, Request& request) {
  if (route.rule == Methods::checked && !method_listed(route, request.method)) {
    co_return json_error(405, "method not allowed");
  }
  co_return co_await route.handler(app, request);
}

// The rows' handlers: each hands the request to its owning module with the part of the
// application that the module reads.

// Every path that no route claims: a built-in page or script, or 404. Also what a row answers
// when the app was made without its module's state (a rig that leaves the module out).
asio::awaitable<Reply> page_server(App& app, Request& request) {
  if (!app.config) co_return not_found();
  const std::shared_ptr<PrefsStore> prefs = app.prefs;
  co_return serve_asset(request, app.config->files,
                        [prefs]() -> UiPrefs { return prefs ? prefs->ui() : UiPrefs{}; });
}

asio::awaitable<Reply> unlock_route(App& app, Request&) {
  const UnlockContext context{app.lock,       app.device,    app.session,
                              app.upstream,   app.runtime,   app.platform.owner_auth,
                              app.disk_cache, &app.platform, app.sessions};
  co_return co_await handle_unlock(context);
}

asio::awaitable<Reply> forget_route(App& app, Request&) {
  const SignOutContext context{*app.lock, app.looks.get(), app.runtime, app.sign_out_steps};
  co_return co_await handle_forget(context);
}

asio::awaitable<Reply> prefs_route(App& app, Request& request) {
  if (!app.prefs) co_return co_await page_server(app, request);
  co_return handle_prefs(*app.prefs, request, app.lock ? idle_lock_state(*app.lock) : "");
}

asio::awaitable<Reply> cache_route(App& app, Request& request) {
  co_return co_await handle_cache(app.disk_cache, app.runtime, request);
}

asio::awaitable<Reply> checkin_route(App& app, Request& request) {
  std::expected<std::string, Reply> id = checkin_session_id(request);
  if (!id) co_return std::move(id.error());
  if (!app.autosave) co_return not_found();
  co_return co_await checkin_reply(app.autosave, std::move(*id));
}

asio::awaitable<Reply> open_route(App& app, Request& request) {
  if (!app.sessions || !app.computer_name || !app.runtime)
    co_return co_await page_server(app, request);
  std::optional<Reply> reply;
  try {
    // Named: g++ 12 frees a braced temporary argument of a coroutine twice.
    OpenContext context{app.sessions, app.computer_name, app.runtime};
    reply = co_await handle_open(std::move(context), request);
  } catch (const std::exception& e) {
    log::error(log::Target::opens, "open files: {}", e.what());
  }
  if (!reply) co_return json_error(500, "open files unavailable");
  co_return std::move(*reply);
}

asio::awaitable<Reply> api_route(App& app, Request& request) {
  const ProxyContext context{app.upstream, app.api_observers};
  co_return co_await handle_api_proxy(context, std::move(request));
}

asio::awaitable<Reply> storage_route(App& app, Request& request) {
  const ProxyContext context{app.upstream, app.api_observers};
  co_return co_await handle_storage_proxy(context, std::move(request));
}

asio::awaitable<Reply> drop_route(App& app, Request& request) {
  const DropContext context{app.platform.drag_source, app.drops, app.runtime, app.account};
  co_return co_await handle_drop(context, request);
}

asio::awaitable<Reply> upload_route(App& app, Request& request) {
  const UploadContext context{
      app.uploads, app.drops,         app.runtime, app.platform.clock, app.upstream.storage_client,
      app.account, app.platform.timer};
  co_return co_await handle_upload(context, request);
}

asio::awaitable<Reply> ingest_route(App& app, Request& request) {
  if (!app.ingest || !app.runtime) co_return co_await page_server(app, request);
  const IngestContext context = ingest_context(app);
  co_return co_await handle_ingest(context, request);
}

asio::awaitable<Reply> log_route(App&, Request& request) {
  co_return handle_log(request);
}

asio::awaitable<Reply> download_route(App& app, Request& request) {
  if (!app.data_dirs || !app.runtime) co_return co_await page_server(app, request);
  DownloadContext task;
  task.upstream = app.upstream;
  task.staging_folder = app.data_dirs->downloads;
  task.filevault = app.data_dirs->filevault;
  task.sessions = app.sessions;
  task.looks = app.looks;
  task.url_check = [](std::string_view url) { return is_presigned_s3_url(url); };
  task.notify = [platform = app.platform, lock = app.lock](std::string_view title,
                                                           std::string_view body) {
    show_notification(platform, *lock, title, body);
  };
  task.runtime = app.runtime;
  task.fragment_buffers = app.downloads->fragment_buffers();
  task.clock = app.platform.clock;
  task.timer = app.platform.timer;
  task.account = app.account;
  // A named value: GCC 12 leaves parts of an aggregate temporary built inside a co_await
  // unconstructed in the callee's frame (the Downloads folder path was freed as garbage).
  DownloadRouteContext context{*app.downloads, std::move(task)};
  co_return co_await handle_download(std::move(context), request);
}

asio::awaitable<Reply> update_route(App& app, Request& request) {
  if (!app.updater) co_return json_error(404, "not found");
  co_return co_await app.updater->handle(request);
}

asio::awaitable<Reply> progress_route(App& app, Request& request) {
  co_return handle_progress(app.platform, *app.lock, request);
}

constexpr std::array<std::string_view, 2> kPost = {"POST"};
constexpr std::array<std::string_view, 2> kGet = {"GET"};
constexpr std::array<std::string_view, 2> kGetPost = {"GET", "POST"};
constexpr std::array<std::string_view, 2> kAny = {};

// The routes that work while the app is locked, matched before the lock gate.
constexpr std::array<Route, 2> kOpenRoutes = {{
    {Match::exact, "/__unlock", Methods::checked, kPost, unlock_route},  // lock/lock_routes.h
    {Match::exact, "/__forget", Methods::checked, kPost, forget_route},  // lock/lock_routes.h
}};

// The route table, after the lock gate, in the order of matching.
constexpr std::array<Route, 14> kRoutes = {{
    {Match::exact, "/__prefs", Methods::checked, kGetPost, prefs_route},  // session/prefs.h
    {Match::exact, "/__cache", Methods::checked, kGet, cache_route},      // cache/cache_route.h
    {Match::checkin, "", Methods::matched, kPost, checkin_route},         // opens/open_routes.h
    {Match::or_below, "/__open", Methods::owner, kAny, open_route},       // opens/open_routes.h
    {Match::prefix, "/api/", Methods::owner, kAny, api_route},            // proxy/proxy.h
    {Match::exact, "/__s3", Methods::owner, kAny, storage_route},         // proxy/storage_proxy.h
    {Match::exact, "/__drop", Methods::checked, kPost, drop_route},       // drops/drop_route.h
    {Match::exact, "/__log", Methods::checked, kPost, log_route},         // local/local_routes.h
    {Match::exact, "/__progress", Methods::checked, kPost, progress_route},  // local/local_routes.h
    {Match::or_below, "/__upload", Methods::owner, kAny, upload_route},      // upload/upload.h
    {Match::or_below, "/__ingest", Methods::owner, kAny, ingest_route},  // ingest/ingest_route.h
    {Match::or_below, "/__download", Methods::owner, kAny,
     download_route},  // download/download_route.h
    {Match::or_below, "/__update", Methods::owner, kAny, update_route},  // updater/updater.h
    {Match::any, "", Methods::owner, kAny, page_server},                 // assets/pages.h
}};

// While locked: 423 for the host's routes and the proxy, the lock page for everything else.
Reply lock_gate(const Request& request) {
  if (request.path.starts_with("/api/") || request.path.starts_with("/__")) {
    return json_error(423, "Orvanta is locked");
  }
  return lock_page();
}

asio::awaitable<Reply> route(App& app, Request request) {
  std::optional<TransferGuard> transfer;
  if (is_transfer_path(request.path)) transfer.emplace(app.activity, *app.platform.clock);

  if (auto refused = refuse_other_origins(app.page_origin, request)) co_return *refused;

  if (const Route* open = find_route(kOpenRoutes, request)) {
    co_return co_await serve(*open, app, request);
  }
  if (app.lock->locked.load()) co_return lock_gate(request);
  // The last row matches every path, so a row is always found.
  co_return co_await serve(*find_route(kRoutes, request), app, request);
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

}  // namespace orvanta
