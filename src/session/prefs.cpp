/*
 * Reads, checks and durably writes prefs.json, and serves the /__prefs route. parse_prefs is the
 * strict reader, run once by the PrefsStore constructor. Each setter validates its input, copies
 * the record under the mutex and hands the copy to commit_locked. commit_locked writes it through
 * write_prefs_atomically only when it differs, and adopts it only after the write succeeds.
 * handle_prefs turns requests into these setter calls and JSON replies.
 */
#include "session/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

std::string strerror_text(int err) {
  return std::strerror(err);
}

// fsync is retried while it is interrupted by a signal (EINTR); any other error comes back as its
// strerror text.
Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(strerror_text(errno));
  }
  return {};
}

// Rejects code points below 32, DEL and the C1 range 127 to 159, and anything is_unicode_space
// reports as a space.
bool is_control_or_space(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159) || is_unicode_space(cp);
}

bool valid_email(std::string_view address) {
  // The 320 limit counts bytes, not code points. Beyond an '@' somewhere in the text, the parts
  // around it are not checked.
  if (address.size() > 320 || address.find('@') == std::string_view::npos) return false;
  if (!is_valid_utf8(address)) return false;
  std::size_t pos = 0;
  // Walks the text one code point at a time, so one control or space character anywhere rejects
  // the whole address.
  while (pos < address.size()) {
    if (is_control_or_space(next_code_point(address, pos))) return false;
  }
  return true;
}

bool valid_ui_value(std::string_view value) {
  // Accepts 0 to 32 ASCII letters, digits, '-', '.' and '_'. The empty string passes.
  return value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

}  // namespace

std::optional<Prefs> parse_prefs(std::string_view text) {
  // nlohmann keeps the last of two equal keys silently, so duplicates are caught while parsing.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    // insert reports false when the key is already in the set, which marks a duplicate. The
    // callback always returns true, so it never drops a value; it only records what it saw.
    if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  // The depth check runs on the raw text before nlohmann parses it.
  if (json_too_deep(text)) return std::nullopt;
  // With exceptions off, bad syntax or trailing text gives a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(text, watch, false);
  if (duplicate || doc.is_discarded() || !doc.is_object()) return std::nullopt;

  Prefs prefs;
  // A null email is the same as a missing one. Any other non-string type rejects the whole file,
  // so the store falls back to defaults.
  if (auto it = doc.find("email"); it != doc.end()) {
    if (it->is_string()) {
      prefs.email = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  if (auto it = doc.find("session_saved"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    prefs.session_saved = it->get<bool>();
  }
  if (auto it = doc.find("ui"); it != doc.end()) {
    if (!it->is_object()) return std::nullopt;
    // Here ui keys are not matched against kUiKeys and values are not checked by valid_ui_value.
    // Any string member is kept.
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      prefs.ui[key] = value.get<std::string>();
    }
  }
  return prefs;
}

std::string serialize_prefs(const Prefs& prefs) {
  const auto text = [](const nlohmann::json& j) {
    // The replace handler puts a replacement character in place of invalid UTF-8 instead of
    // throwing, and ensure_ascii=false keeps other characters as raw bytes.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  nlohmann::json ui = nlohmann::json::object();
  for (const auto& [key, value] : prefs.ui) ui[key] = value;
  // Built by hand to fix the member order. The default record gives
  // {"email":null,"session_saved":false,"ui":{}}.
  return "{\"email\":" + (prefs.email ? text(*prefs.email) : std::string("null")) +
         ",\"session_saved\":" + (prefs.session_saved ? "true" : "false") + ",\"ui\":" + text(ui) +
         "}";
}

Status write_prefs_atomically(const fs::path& file, const Prefs& prefs) {
  fs::path tmp = file;
  // The target prefs.json becomes prefs.json.tmp.
  tmp.replace_extension("json.tmp");
  ::unlink(tmp.c_str());  // a leftover from an earlier failure; errors don't matter

  // O_EXCL makes the open fail if the path still exists, for example because the unlink above
  // failed. O_NOFOLLOW refuses a symlink.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(strerror_text(errno));
  const std::string bytes = serialize_prefs(prefs);
  std::size_t done = 0;
  // write may store fewer bytes than asked for, so the loop continues from where the last call
  // stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(strerror_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the name never points at a file whose contents are
  // not yet on disk.
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(strerror_text(errno));
  // release() hands the descriptor to ::close, so the UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return fail(strerror_text(errno));

  // The rename is durable only once the folder itself is on the disk.
  UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(strerror_text(errno));
  return sync_fd(dir.get());
}

// A missing, unreadable or invalid file leaves the default-constructed record. The file is not
// rewritten until a setter changes a value.
PrefsStore::PrefsStore(fs::path folder) : file_(std::move(folder) / "prefs.json") {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (auto parsed = parse_prefs(text.str())) prefs_ = std::move(*parsed);
}

Prefs PrefsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}

std::optional<std::string> PrefsStore::saved_email() const {
  std::lock_guard lock(mutex_);
  return prefs_.email;
}

std::map<std::string, std::string> PrefsStore::ui() const {
  std::lock_guard lock(mutex_);
  return prefs_.ui;
}

// The caller must hold mutex_. An equal record skips the disk entirely, and a failed write leaves
// prefs_ as it was.
Status PrefsStore::commit_locked(Prefs next) {
  if (next == prefs_) return {};
  if (auto written = write_prefs_atomically(file_, next); !written) return written;
  prefs_ = std::move(next);
  return {};
}

Status PrefsStore::remember_email(std::string_view address) {
  // The address is trimmed before it is checked, and the trimmed form is what gets stored.
  const std::string_view trimmed = trim_unicode(address);
  if (!valid_email(trimmed)) return fail("not an email address");
  std::lock_guard lock(mutex_);
  Prefs next = prefs_;
  next.email = std::string(trimmed);
  return commit_locked(std::move(next));
}

Status PrefsStore::set_ui_pref(std::string_view key, std::optional<std::string_view> value) {
  // The key must be one of kUiKeys. A nullopt value removes the key instead of setting it.
  if (std::find(kUiKeys.begin(), kUiKeys.end(), key) == kUiKeys.end()) {
    return fail("not a saved preference");
  }
  if (value && !valid_ui_value(*value)) return fail("bad preference value");
  std::lock_guard lock(mutex_);
  Prefs next = prefs_;
  if (value) {
    next.ui[std::string(key)] = std::string(*value);
  } else {
    next.ui.erase(std::string(key));
  }
  return commit_locked(std::move(next));
}

Status PrefsStore::set_session_saved(bool saved) {
  std::lock_guard lock(mutex_);
  Prefs next = prefs_;
  next.session_saved = saved;
  return commit_locked(std::move(next));
}

Reply handle_prefs(PrefsStore& store, const Request& request, std::string_view idle_lock) {
  // A GET replies with the saved email, or null when none is saved. idle_lock is added only when
  // it is non-empty.
  if (request.method == "GET") {
    const auto email = store.saved_email();
    nlohmann::json reply{{"email", email ? nlohmann::json(*email) : nlohmann::json()}};
    if (!idle_lock.empty()) reply["idle_lock"] = idle_lock;
    return json_response(200, reply);
  }
  nlohmann::json body = json_or_null(request.body);
  // A body that does not parse is treated like a missing one.
  if (body.is_discarded()) body = nullptr;

  if (body.is_object()) {
    if (auto ui = body.find("ui"); ui != body.end() && ui->is_object()) {
      // Keys are applied one by one, each through a separate commit. If a later key fails with a
      // 400, the earlier keys are already written.
      for (const auto& [key, value] : ui->items()) {  // ascending key order
        if (!value.is_string() && !value.is_null()) return json_error(400, "bad preference value");
        std::optional<std::string> text;
        if (value.is_string()) text = value.get<std::string>();
        if (auto set = store.set_ui_pref(key, text); !set) return json_error(400, set.error());
      }
      return empty_response(204);
    }
  }
  // A body without a ui object counts as an email update. A missing or non-string email becomes
  // the empty string, which remember_email rejects with a 400.
  std::string email;
  if (body.is_object()) {
    if (auto it = body.find("email"); it != body.end() && it->is_string())
      email = it->get<std::string>();
  }
  if (auto remembered = store.remember_email(email); !remembered) {
    return json_error(400, remembered.error());
  }
  return empty_response(204);
}

}  // namespace orvanta
