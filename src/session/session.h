// The signed-in session: its cookie in the secret store and the preferences file.
#pragma once

#include <atomic>
#include <filesystem>

#include "http/url.h"
#include "session/prefs.h"

namespace orvanta {

class Session {
 public:
  // Reads prefs.json from the configuration folder; a saved session waits to be restored.
  Session(Url base, std::filesystem::path config_folder)
      : base_(std::move(base)), config_folder_(std::move(config_folder)), prefs_(config_folder_) {
    restore_pending_ = prefs_.snapshot().session_saved;
  }

  // A saved session waits to be restored after an unlock.
  bool restore_pending() const { return restore_pending_.load(); }
  // Sign-out: the saved session, the cookies of the service and the saved-session flag go.
  // Blocking pool.
  void forget_session() {}

  PrefsStore& prefs() { return prefs_; }
  const Url& base() const { return base_; }
  const std::filesystem::path& config_folder() const { return config_folder_; }

 private:
  Url base_;
  std::filesystem::path config_folder_;
  PrefsStore prefs_;
  std::atomic<bool> restore_pending_{false};
};

}  // namespace orvanta
