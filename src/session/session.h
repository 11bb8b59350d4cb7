// The signed-in session: the service's session cookie lives in the shared cookie store; a copy
// of its Cookie header is kept in the secret store so that a restart does not sign the person
// out, put back after an unlock, and removed everywhere on sign-out or when the service
// rejects it. Records in the settings file whether a copy is saved.
//
// Shared by reference. save, forget and restore do blocking work (secret store, files): run
// them on the blocking pool. They are serialised by one operation lock; restore_pending is an
// atomic flag.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/wiped.h"
#include "http/cookie_jar.h"
#include "http/url.h"
#include "session/key_store.h"
#include "session/prefs.h"

namespace orvanta {

// How long a saved copy counts as fresh: later 2xx replies save it again after this.
inline constexpr std::uint64_t kSessionResaveSeconds = 600;

class Session {
 public:
  // restore_pending starts as the settings file's session_saved. jar and store may be absent
  // in tests of other modules.
  Session(Url base, std::shared_ptr<PrefsStore> prefs, std::shared_ptr<http::CookieJar> jar,
          std::unique_ptr<KeyStore> store, const Clock& clock);
  // The same with its own settings file, read from the configuration folder.
  Session(Url base, std::filesystem::path config_folder, std::shared_ptr<http::CookieJar> jar,
          std::unique_ptr<KeyStore> store, const Clock& clock);

  // The Cookie header the store holds for the base URL; nothing when there is none or when it
  // holds a byte other than tab or 0x20-0x7E.
  std::optional<WipedString> api_cookie_header() const;

  // Copies the current Cookie header into the secret store.
  void save_session();
  // A fresh sign-in: a saved older session must never replace it.
  void save_fresh_session();
  // Expires every cookie of the service's host, deletes the saved copy, records that nothing
  // is saved.
  void forget_session();
  // After an unlock: puts the saved copy back into the cookie store, once. True when a session
  // was restored.
  bool restore_session();
  // The session side of a proxied API reply (path without its query).
  void observe_api_response(std::string_view path, int status);

  bool restore_pending() const { return restore_pending_.load(); }
  PrefsStore& prefs() { return *prefs_; }
  const Url& base() const { return base_; }

 private:
  void save_locked();
  void forget_locked();
  void set_session_saved(bool saved);
  bool saved_recently() const;

  Url base_;
  std::shared_ptr<http::CookieJar> jar_;
  std::unique_ptr<KeyStore> store_;
  const Clock* clock_;
  std::shared_ptr<PrefsStore> prefs_;  // never null
  mutable std::mutex last_saved_mutex_;
  std::optional<std::uint64_t> last_saved_;  // monotonic seconds
  std::mutex op_lock_;
  std::atomic<bool> restore_pending_{false};
};

}  // namespace orvanta
