// prefs.json: the remembered sign-in address, whether a session copy is saved, and the page's
// interface preferences. Read once at start-up; afterwards the in-memory record is the truth
// and every change that alters a value rewrites the whole file. Any thread: every reader and
// writer takes the store's mutex, and writes happen while it is held.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/replies.h"
#include "base/result.h"

namespace orvanta {

struct Prefs {
  std::optional<std::string> email;
  bool session_saved = false;
  std::map<std::string, std::string> ui;  // sorted, so the file lists keys in order

  bool operator==(const Prefs&) const = default;
};

// The seven interface preferences the page may save.
inline constexpr std::array<std::string_view, 7> kUiKeys = {
    "orv-theme",       "orv-layout",    "orv-side",   "orv-viewer-info",
    "orv-viewer-tech", "orv-transfers", "orv-namecol"};

// The strict reader: nothing for anything but one object whose members have the right types,
// with no member given twice and nothing after it. Unknown members are ignored.
std::optional<Prefs> parse_prefs(std::string_view text);

// {"email":…,"session_saved":…,"ui":{…}}, compact, in that order.
std::string serialize_prefs(const Prefs& prefs);

// Writes prefs beside the target as "prefs.json.tmp" (mode 0600), syncs it, renames it over
// the target and syncs the folder. An error text on any failure.
Status write_prefs_atomically(const std::filesystem::path& file, const Prefs& prefs);

class PrefsStore {
 public:
  // Reads folder/prefs.json; a missing or invalid file gives the defaults, silently.
  explicit PrefsStore(std::filesystem::path folder);

  Prefs snapshot() const;
  std::optional<std::string> saved_email() const;
  // The saved interface preferences, for seeding pages.
  std::map<std::string, std::string> ui() const;

  // Each of these writes the file when the value changes. On a failed write the in-memory
  // record keeps its old value, so a retry writes again and nothing is reported saved that
  // is not on disk.
  Status remember_email(std::string_view address);
  Status set_ui_pref(std::string_view key, std::optional<std::string_view> value);
  Status set_session_saved(bool saved);

  const std::filesystem::path& file() const { return file_; }

 private:
  Status commit_locked(Prefs next);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Prefs prefs_;
};

// GET and POST /__prefs (the router has checked the method). A GET reply also carries
// idle_lock, the idle lock's state for the settings page, when one is given.
Reply handle_prefs(PrefsStore& store, const Request& request, std::string_view idle_lock = {});

}  // namespace orvanta
