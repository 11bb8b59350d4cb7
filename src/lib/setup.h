// The setup step: data folders, the disk-encryption check, the remaining state objects, the
// lock at start, the background threads and the main window. Runs once on the main thread
// before the event loop.
#pragma once

#include <string>
#include <string_view>

#include "base/data_dirs.h"
#include "base/result.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "session/session_check.h"

namespace orvanta {

// The disk-encryption state of the folder's disk; logs a warning when it is off.
DiskEncryption check_filevault(platform::DiskEncryptionProbe& probe,
                               const std::filesystem::path& folder);

// Sets the lock when a ready device key or a saved session exists, logging which one.
// Returns the flag.
bool lock_at_start(Lock& lock, bool device_ready, bool restore_pending);

// Stops the downloads, opens, uploads and drops of a sign-in that is no longer current;
// end_sign_in ends the current one first (a sign-out, or a session the service no longer takes).
void stop_jobs_of_ended_sign_in(App& app);
void end_sign_in(App& app, Account::SessionEnd how = Account::SessionEnd::left_open);

// The sign-out steps bound to the app's state objects: the jobs stopped first, then the
// session, the device sign-in, the cache and the unchanged open files.
std::vector<SignOutStep> default_sign_out_steps(App& app);

// The part of the app that the session check reads.
SessionCheckContext session_check_context(App& app);

// The part of the app that encrypted uploads read: the /__ingest routes and the working-copy
// saves.
IngestContext ingest_context(App& app);

// The session side of the API observers: the reply's status reaches the session store on the
// blocking pool, not awaited.
ApiObservers::Observer session_observer(App& app);

// The local-data side: the listing cache's owner, entries and wipes, the previews that a
// sign-in or sign-out closes, and the open-files user (set by /api/me, cleared by a sign-in
// or a sign-out).
ApiObservers::Observer local_data_observer(App& app);

// The device side: a sign-out pauses device sign-in, a full sign-in starts an enrolment.
ApiObservers::Observer device_observer(App& app);

// The preview folder's state: with the main thread and the preview windows, the previews and
// their tick are made and the preview function posts to them; without, previews are off.
std::shared_ptr<Looks> make_looks(App& app, const std::filesystem::path& folder);

// The idle lock bound to the app: on locking it closes every preview and shows "/locked".
IdleLock idle_lock(App& app);

// What the update restart asks: transfers and jobs (ingest covers saved edits) and check-outs.
RestartChecks restart_checks(App& app);

struct SetupInputs {
  AppDirs dirs;
  std::string version;
  std::string updater_pubkey;        // empty: updates off
  std::string device_name;           // empty: the device-key module's name
  ComputerNameSource computer_name;  // where this machine's name is read (tests: a file of theirs)
};

// The main window's first page, navigation policy, web-view download handlers and menu.
platform::MainWindowSpec main_window_spec(App& app);

// Fills the app's state objects and opens the main window. An error ends start-up.
Status setup_app(App& app, const SetupInputs& inputs);

}  // namespace orvanta
