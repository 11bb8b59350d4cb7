// The application handle: the platform facilities and the managed state objects. It is the
// top of the house: only src/lib (start-up, the scheme entry, the router) and the executable
// see it. Modules never include it; the router and the setup step hand each module the part
// of the handle it reads (ProxyContext, SessionCheckContext, SignOutContext, or the state
// object itself). Made once at start-up (or by a test), it outlives every request. Each state
// object guards its own tables; the handle's fields are set during start-up only and read
// afterwards from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "assets/app_config.h"
#include "autosave/autosave.h"
#include "base/app_scheme.h"
#include "base/clock.h"
#include "base/data_dirs.h"
#include "base/runtime.h"
#include "cache/disk_cache.h"
#include "device/computer_name.h"
#include "device/device.h"
#include "download/downloads.h"
#include "drops/drops.h"
#include "http/url.h"
#include "ingest/ingest.h"
#include "lock/idle_lock.h"
#include "base/app_lock.h"
#include "lock/lock_routes.h"
#include "opens/sessions.h"
#include "platform/platform.h"
#include "power/activity.h"
#include "power/keep_awake.h"
#include "proxy/observers.h"
#include "proxy/upstream.h"
#include "quicklook/looks.h"
#include "quicklook/previews.h"
#include "session/key_store.h"
#include "session/prefs.h"
#include "session/session.h"
#include "updater/updater.h"
#include "upload/uploads.h"

namespace orvanta {

struct App {
  Platform platform;
  Runtime* runtime = nullptr;
  Upstream upstream;  // the service base URL, the cookie store and the two HTTP clients
  std::shared_ptr<const AppConfig> config;  // built once at start-up; pages come from its table
  // The origin the pages are served on; the test host serves them on its own.
  std::string page_origin = app_origin();

  // Registered in run().
  std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
  std::shared_ptr<Downloads> downloads =
      std::make_shared<Downloads>(process_environment(), user_database_home);
  std::shared_ptr<Lock> lock = std::make_shared<Lock>(10);
  std::shared_ptr<Ingest> ingest = std::make_shared<Ingest>();
  // The sign-in the transfer jobs belong to; ended by sign-out and by another person's sign-in.
  std::shared_ptr<Account> account = std::make_shared<Account>();

  // Made by the setup step.
  std::shared_ptr<DataDirs> data_dirs;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Looks> looks;
  std::shared_ptr<Device> device;
  std::shared_ptr<ComputerName> computer_name;
  std::shared_ptr<PrefsStore> prefs;  // prefs.json; the session records its saved flag there
  std::shared_ptr<Session> session;
  std::shared_ptr<DiskCache> disk_cache;
  std::shared_ptr<Drops> drops;
  std::shared_ptr<AutoSave> autosave;
  Activity activity;
  std::unique_ptr<KeepAwakeThread> keep_awake;  // stopped and joined when the handle goes
  std::shared_ptr<Updater> updater;
  // The update feed's client carries no cookie store, so no session cookie reaches the feed.
  std::shared_ptr<http::HttpClient> update_client;
  std::string update_feed_base{kUpdateFeedBase};
  ApiObservers api_observers;  // what the API proxy tells after each reply

  // The blocking half of sign-out, in order: forget the session, pause device sign-in, wipe
  // the listing cache, remove unchanged check-out folders. Set by the setup step.
  std::vector<SignOutStep> sign_out_steps;

  // The preview windows (main thread) and the threads that tick them and lock when idle; the
  // threads go first when the handle goes (declared last).
  std::shared_ptr<Previews> previews;
  std::unique_ptr<PreviewTick> preview_tick;
  std::unique_ptr<IdleLockThread> idle_lock;
};

}  // namespace orvanta
