/*
 * Wires the app together at start-up. setup_app prepares the private folders and then builds, in
 * order, the sessions, previews, prefs, session, device, disk cache, job stores and updater; it
 * also decides the start-up lock, starts the background tasks, installs the API reply observers
 * and opens the main window. The helpers build the contexts and callbacks that routes and loops
 * receive, and many of them capture App by reference, so App must outlive them. Sign-out goes
 * through end_sign_in, which ends the account and then stops the downloads, ingests, uploads and
 * drops of the ended sign-in.
 */
#include "lib/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/app_scheme.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/wiped.h"
#include "cache/local_data.h"
#include "download/web_download.h"
#include "ingest/ingest_route.h"
#include "local/main_window.h"
#include "local/navigation.h"
#include "menu/menu.h"
#include "power/keep_awake.h"
#include "proxy/api_request.h"
#include "proxy/url_checks.h"

namespace orvanta {

// Only the off state logs a warning; an undetermined or any other state passes silently, and the
// state is returned either way so that DataDirs can carry it.
DiskEncryption check_filevault(platform::DiskEncryptionProbe& probe,
                               const std::filesystem::path& folder) {
  const DiskEncryption state = probe.probe(folder);
  if (state == DiskEncryption::off) {
    log::warn(log::Target::root,
              "disk encryption is off: downloaded files will sit on an unencrypted disk");
  }
  return state;
}

// Locks when a device key can sign in at unlock or a saved session waits to be restored; when both
// hold, the device message is the one logged. It never clears the lock, so a lock already set
// stays, and it returns the lock state after the check.
bool lock_at_start(Lock& lock, bool device_ready, bool restore_pending) {
  if (device_ready) {
    lock.locked.store(true);
    log::info(log::Target::root, "device key found: device sign-in at unlock");
  } else if (restore_pending) {
    lock.locked.store(true);
    log::info(log::Target::root, "saved session found: unlock to restore it");
  }
  return lock.locked.load();
}

// Each kind of job is skipped when its store or the account is missing, and counts are logged only
// when nonzero. Ingests are always handed on through a fresh ingest_context, even without an
// account.
void stop_jobs_of_ended_sign_in(App& app) {
  if (app.downloads && app.account) {
    if (const std::size_t stopped = app.downloads->stop_ended_sign_ins(*app.account)) {
      log::info(log::Target::root, "sign-out: {} download(s) stopped", stopped);
    }
  }
  stop_signed_out_ingests(ingest_context(app));
  if (app.uploads && app.account) {
    if (const std::size_t stopped = app.uploads->stop_signed_out(*app.account)) {
      log::info(log::Target::root, "sign-out: {} plain upload(s) stopped", stopped);
    }
  }
  if (app.drops && app.account) app.drops->forget_signed_out(*app.account);
}

// Without an account nothing happens, not even the job stop. The account is ended first, so the
// stop pass below already sees this sign-in as ended.
void end_sign_in(App& app, Account::SessionEnd how) {
  if (!app.account) return;
  app.account->end(how);
  stop_jobs_of_ended_sign_in(app);
}

// The steps are listed with stop_jobs first. Every step except stop_jobs captures its store as it
// is now; stop_jobs reads app when it runs. A missing store turns its step into a no-op.
std::vector<SignOutStep> default_sign_out_steps(App& app) {
  return {
      // First: nothing a job of the person signing out delivers may land after this.
      {"stop_jobs", [&app] { end_sign_in(app); }},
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
         if (!s) return;
         // The next person's sign-in must not inherit the last one's open files.
         s->set_open_files_user(std::nullopt);
         s->close_unchanged_sessions();
       }},
  };
}

// The cache clear stays empty when there is no disk cache. The loop's end_sign_in ends the sign-in
// as SessionEnd::closed, the same kind the local data observer uses for sign_out.
SessionCheckContext session_check_context(App& app) {
  std::function<void()> clear;
  if (app.disk_cache) clear = [cache = app.disk_cache] { cache->clear_cache(); };
  SessionCheckContext context{app.session, app.upstream,     app.runtime,
                              app.lock,    std::move(clear), &app.platform};
  context.end_sign_in = [&app] { end_sign_in(app, Account::SessionEnd::closed); };
  return context;
}

// Copies app's current pointers, so a store created later in setup_app is not seen by contexts
// built before it. The url_check accepts a URL whenever is_presigned_s3_url yields a value.
IngestContext ingest_context(App& app) {
  IngestContext context;
  context.ingest = app.ingest;
  context.drops = app.drops;
  context.runtime = app.runtime;
  context.clock = app.platform.clock;
  context.timer = app.platform.timer;
  context.upstream = app.upstream;
  context.url_check = [](std::string_view url) { return is_presigned_s3_url(url).has_value(); };
  context.account = app.account;
  return context;
}

// The observer returns at once and does nothing without a session or runtime. The path is copied
// into a string so that the posted task owns it after the event is gone.
ApiObservers::Observer session_observer(App& app) {
  return [session = app.session, runtime = app.runtime](const ApiReplyEvent& event) {
    if (!session || runtime == nullptr) return;
    // Secret store and settings file: blocking work, so it never holds up the reply.
    asio::post(runtime->blocking(),
               [session, path = std::string(event.path), status = event.status] {
                 session->observe_api_response(path, status);
               });
  };
}

ApiObservers::Observer local_data_observer(App& app) {
  // The cache's owner changes, writes and removals run one after another in the order of the
  // replies: a sign-in's "no owner" never lands after its /api/me, and a listing asked for
  // after /api/me is written after that owner is in force.
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  std::optional<Strand> serial;
  // The strand is made once, when the observer is built. Without a runtime it stays empty: the
  // account, open-files and preview reactions still run, but no cache work is posted.
  if (app.runtime != nullptr) serial.emplace(asio::make_strand(app.runtime->blocking()));
  return [&app, serial](const ApiReplyEvent& event) {
    using Kind = LocalDataAction::Kind;
    const std::shared_ptr<DiskCache> cache = app.disk_cache;
    LocalDataAction action = local_data_action(event);
    // Replies that concern neither the sign-in nor the cache end here.
    if (action.kind == Kind::none) return;
    // The jobs follow the sign-in, before the open-files user changes: one signing out or
    // another person's sign-in stops the jobs of the one before.
    // /api/logout and a 401 from /api/me (the service no longer takes the session) end it, with
    // its jobs, before the page hears of it and sends anything more.
    if (action.kind == Kind::sign_out) end_sign_in(app, Account::SessionEnd::closed);
    // Jobs are stopped only when confirm_user returns true for the reported user.
    if (action.kind == Kind::set_owner && app.account && app.account->confirm_user(action.text)) {
      stop_jobs_of_ended_sign_in(app);
    }
    // The open-files user follows the confirmed user. A sign-in clears it until /api/me says
    // who it is, so a save never goes out under another person's cookie.
    if (const std::shared_ptr<Sessions> sessions = app.sessions) {
      if (action.kind == Kind::set_owner) sessions->set_open_files_user(action.text);
      if (action.kind == Kind::forget_owner || action.kind == Kind::sign_out) {
        sessions->set_open_files_user(std::nullopt);
      }
    }
    if ((action.kind == Kind::forget_owner || action.kind == Kind::sign_out) && app.looks) {
      app.looks->close_all_previews();
    }
    // The in-memory reactions above have already run; only the cache work needs both the cache and
    // the strand.
    if (!cache || !serial) return;
    const Strand& in_order = *serial;
    switch (action.kind) {
      case Kind::none:
        return;
      case Kind::set_owner:
        // Known now, before the blocking task runs: a read in between serves nobody's entries.
        cache->expect_owner(cache->owner_id_for(action.text));
        asio::post(in_order, [cache, id = std::move(action.text)] { cache->set_cache_owner(id); });
        return;
      case Kind::forget_owner:
        // expect_owner marks no owner at once, before the strand reaches the forget; the sign_out
        // case below does the same before its clear.
        cache->expect_owner(std::nullopt);
        asio::post(in_order, [cache] { cache->forget_owner_in_memory(); });
        return;
      case Kind::sign_out:
        cache->expect_owner(std::nullopt);
        asio::post(in_order, [cache] { cache->clear_cache(); });
        return;
      case Kind::write:
        // The body is copied into a WipedString for the posted task and travels with the cache
        // generation that was recorded for this reply.
        asio::post(in_order, [cache, key = std::move(action.text), body = WipedString(event.body),
                              generation = event.cache_generation] {
          cache->write_cache_entry(key, body.view(), generation);
        });
        return;
      case Kind::remove:
        asio::post(in_order,
                   [cache, key = std::move(action.text)] { cache->remove_cache_entry(key); });
        return;
    }
  };
}

ApiObservers::Observer device_observer(App& app) {
  // Reads app.device and app.runtime at each reply rather than when the observer is built. A pause
  // goes to the blocking pool; enrolment starts a detached coroutine that the observer does not
  // wait for.
  return [&app](const ApiReplyEvent& event) {
    const std::shared_ptr<Device> device = app.device;
    if (!device || app.runtime == nullptr) return;
    switch (device_reaction(event.path, event.status, event.body)) {
      case DeviceReaction::none:
        return;
      case DeviceReaction::pause:
        asio::post(app.runtime->blocking(), [device] { device->pause_device_sign_in(); });
        return;
      case DeviceReaction::enrol:
        asio::co_spawn(app.runtime->executor(), enrol_device(app.upstream, device, *app.runtime),
                       asio::detached);
        return;
    }
  };
}

std::shared_ptr<Looks> make_looks(App& app, const std::filesystem::path& folder) {
  const Platform& p = app.platform;
  // Without a main thread, preview service or runtime, Looks gets only its folder and no preview
  // callbacks. Otherwise this sets app.previews and app.preview_tick as a side effect, and each
  // callback holds its own copy of one PreviewHost.
  if (!p.main_thread || p.previews == nullptr || app.runtime == nullptr) {
    return std::make_shared<Looks>(folder);
  }
  app.previews = std::make_shared<Previews>(p.main_thread, *p.previews);
  app.preview_tick = std::make_unique<PreviewTick>(p.main_thread, app.previews);
  PreviewHost host{p.main_thread, app.previews, p.timer, app.runtime->executor(), p.converter};
  return std::make_shared<Looks>(
      folder,
      [host](const std::filesystem::path& copy, const std::string& title,
             std::shared_ptr<PreviewCopyGuard> guard) {
        return show_preview(host, copy, title, std::move(guard));
      },
      [host] { close_all_previews(host); });
}

IdleLock idle_lock(App& app) {
  // On an idle lock, previews close before the main window moves to /locked.
  return IdleLock(app.lock, app.activity, [&app] {
    if (app.looks) app.looks->close_all_previews();
    navigate_main_window(app.platform, "/locked");
  });
}

RestartChecks restart_checks(App& app) {
  // The handle outlives the updater; its fields are read as they are at the restart.
  RestartChecks checks;
  // Any one source makes files count as moving: recent transfer activity, a running download, an
  // upload or ingest job, or a save in progress.
  checks.files_moving = [&app] {
    return app.activity.busy(app.platform.clock->monotonic_now()) ||
           (app.downloads && app.downloads->running() > 0) ||
           (app.uploads && app.uploads->job_count() > 0) ||
           (app.ingest && app.ingest->job_count() > 0) ||
           (app.autosave && app.autosave->saving_any());
  };
  checks.open_files = [&app]() -> std::size_t {
    // Without sessions, zero open files are reported.
    return app.sessions ? app.sessions->list_open_files().size() : 0;
  };
  return checks;
}

platform::MainWindowSpec main_window_spec(App& app) {
  platform::MainWindowSpec spec;
  spec.url = local_origin();
  spec.navigation_policy = [opener = app.platform.opener, base = app.upstream.base](
                               const std::string& url, bool redirect) {
    return navigate_or_open(opener, url, base, redirect);
  };
  // Without a runtime, run_blocking stays empty and WebDownloads gets no way to post blocking
  // work.
  WebDownloads::RunBlocking run_blocking;
  if (app.runtime != nullptr) {
    run_blocking = [runtime = app.runtime](std::function<void()> work) {
      asio::post(runtime->blocking(), std::move(work));
    };
  }
  auto downloads = std::make_shared<const WebDownloads>(
      app.data_dirs ? app.data_dirs->downloads : std::filesystem::path(),
      app.downloads->environment(), app.downloads->user_home(), std::move(run_blocking));
  // Both download callbacks share one WebDownloads instance.
  spec.download_destination = [downloads](const std::string& suggested) {
    return downloads->destination(suggested);
  };
  spec.download_finished = [downloads](const platform::WebDownload& download, bool ok) {
    downloads->finished(download, ok);
  };
  spec.menu = app_menu();
  // The menu handler keeps a pointer to app.platform and its own copy of the lock pointer.
  spec.menu_event = [platform = &app.platform, lock = app.lock](const std::string& id) {
    handle_menu_event(MenuContext{platform, lock.get()}, id);
  };
  return spec;
}

// Returns fail on the first error and leaves App partly filled. The order matters, because later
// steps read what earlier ones stored in app.
Status setup_app(App& app, const SetupInputs& in) {
  log::info(log::Target::root, "Orvanta Desktop -> {}", app.upstream.base.text());

  // Listings, downloads and previews end up below the cache folder: the owner's alone.
  if (auto cache = ensure_private_folder(in.dirs.cache); !cache) return fail(cache.error());
  auto downloads = prepare_downloads_folder(in.dirs.cache);
  if (!downloads) return fail(downloads.error());
  // With no disk probe, the encryption state is recorded as undetermined.
  const DiskEncryption filevault = app.platform.disk != nullptr
                                       ? check_filevault(*app.platform.disk, *downloads)
                                       : DiskEncryption::undetermined;
  app.data_dirs = std::make_shared<DataDirs>(DataDirs{*downloads, filevault});

  platform::Opener* opener = app.platform.opener;
  // The opener may be null; opening then fails with a message.
  OpenWith open_with = [opener](const std::filesystem::path& path) -> Status {
    if (opener == nullptr) return fail("no application can open files here");
    return opener->open_with_default_app(path);
  };
  auto sessions = init_sessions(in.dirs.data / "sessions.noindex", std::move(open_with));
  if (!sessions) return fail("couldn't prepare the open files' folder: " + sessions.error());
  app.sessions = std::move(*sessions);
  app.computer_name = std::make_shared<ComputerName>(in.computer_name);
  auto looks = init_looks(in.dirs.data / "looks.noindex");
  if (!looks) return fail(looks.error());
  exclude_from_backup(*looks);
  // make_looks needs app.runtime and app.platform, and fills app.previews when previews can be
  // shown.
  app.looks = make_looks(app, *looks);

  auto config = ensure_private_folder(in.dirs.config);
  if (!config) return fail(config.error());
  const Url& base = app.upstream.base;
  app.prefs = std::make_shared<PrefsStore>(*config);
  auto session = std::make_shared<Session>(
      base, app.prefs, app.upstream.cookie_jar,
      app.platform.key_stores ? session_key_store(*app.platform.key_stores, base) : nullptr,
      *app.platform.clock);
  auto device = std::make_shared<Device>(
      in.device_name.empty() ? device_name() : in.device_name, in.version,
      app.platform.key_stores ? device_key_store(*app.platform.key_stores, base) : nullptr);

  // The lock is decided from the new device and session before they are stored in app.
  lock_at_start(*app.lock, device->sign_in_ready(), session->restore_pending());
  app.device = std::move(device);
  app.session = std::move(session);

  auto cache = open_disk_cache(
      in.dirs.cache, app.upstream.base.text(),
      app.platform.key_stores ? cache_key_store(*app.platform.key_stores, base) : nullptr);
  if (!cache) return fail(cache.error());
  app.disk_cache = std::move(*cache);

  app.drops = std::make_shared<Drops>(*app.platform.clock);
  app.ingest = std::make_shared<Ingest>();
  // ingest_context copies app.ingest and app.drops here, so both must be built first.
  app.autosave = std::make_shared<AutoSave>(app.sessions, ingest_context(app), *app.platform.clock,
                                            *app.platform.timer, app.computer_name);

  if (app.platform.power != nullptr) {
    app.keep_awake =
        std::make_unique<KeepAwakeThread>(app.activity, *app.platform.power, *app.platform.clock);
  }
  UpdaterContext updates;
  updates.client = app.update_client;
  updates.runtime = app.runtime;
  updates.timer = app.platform.timer;
  updates.installer = app.platform.installer;
  updates.checks = restart_checks(app);
  updates.feed_base = app.update_feed_base;
  updates.current_version = in.version;
  app.updater = std::make_shared<Updater>(std::move(updates));
  app.updater->start(in.updater_pubkey);

  // The warm-up, the session check loop and the autosave watcher start only when there is both a
  // runtime and an API client.
  if (app.runtime != nullptr && app.upstream.api_client) {
    asio::co_spawn(app.runtime->executor(), warm_up_server(app.upstream), asio::detached);
    asio::co_spawn(app.runtime->executor(), session_check_loop(session_check_context(app)),
                   asio::detached);
    start_autosave_watcher(app.autosave);
  }
  // Installed only once the stores they capture exist. The local data and device observers read
  // app at each reply.
  app.sign_out_steps = default_sign_out_steps(app);
  app.api_observers.local_data = local_data_observer(app);
  // The generation is 0 when there is no disk cache.
  app.api_observers.generation = [cache = app.disk_cache] {
    return cache ? cache->generation() : 0;
  };
  app.api_observers.session = session_observer(app);
  app.api_observers.device = device_observer(app);

  // Without a shell no window opens and setup still succeeds.
  if (app.platform.shell != nullptr) {
    if (auto opened = app.platform.shell->open_main_window(main_window_spec(app)); !opened) {
      return fail("couldn't build the main window: " + opened.error());
    }
  }
  // The idle lock starts last, with the lock's idle minutes.
  app.idle_lock = start_idle_lock(idle_lock(app), app.lock->idle_minutes, app.platform.idle_time,
                                  *app.platform.clock);
  return {};
}

}  // namespace orvanta
