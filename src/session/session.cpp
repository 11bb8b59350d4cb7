/*
 * Keeps the service's session cookie in step with the secret store. The constructor reads
 * session_saved from prefs to decide whether one restore is pending. restore_session loads the
 * saved Cookie header once and puts its pairs back in the jar. observe_api_response saves after
 * sign-in steps or when the last save is old enough, and forgets on logout or on a 401 from
 * /api/me. Saves and forgets run under op_lock_, last_saved_ has a mutex of its own, and every
 * change in whether a copy is saved is mirrored into prefs.json.
 */
#include "session/session.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/log.h"

namespace orvanta {
namespace {

bool header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only tab and printable ASCII from 0x20 to 0x7e are accepted.
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The pairs of a Cookie header, split at every "; ".
std::vector<std::string_view> cookie_pairs(std::string_view header) {
  // "a=1; b=2" splits into "a=1" and "b=2". An empty header yields one empty piece, which
  // restore_session skips because it has no '='.
  std::vector<std::string_view> pairs;
  for (;;) {
    const auto at = header.find("; ");
    pairs.push_back(header.substr(0, at));
    if (at == std::string_view::npos) return pairs;
    header.remove_prefix(at + 2);
  }
}

}  // namespace

Session::Session(Url base, std::shared_ptr<PrefsStore> prefs, std::shared_ptr<http::CookieJar> jar,
                 std::unique_ptr<KeyStore> store, const Clock& clock)
    : base_(std::move(base)),
      jar_(std::move(jar)),
      store_(std::move(store)),
      clock_(&clock),
      prefs_(std::move(prefs)) {
  // A restore is pending only when the last run recorded a saved session.
  restore_pending_ = prefs_->snapshot().session_saved;
}

Session::Session(Url base, std::filesystem::path config_folder,
                 std::shared_ptr<http::CookieJar> jar, std::unique_ptr<KeyStore> store,
                 const Clock& clock)
    : Session(std::move(base), std::make_shared<PrefsStore>(std::move(config_folder)),
              std::move(jar), std::move(store), clock) {}

std::optional<WipedString> Session::api_cookie_header() const {
  if (!jar_) return std::nullopt;
  std::optional<WipedString> header = jar_->cookie_header(base_);
  // A header with bytes outside that range counts as no cookie, so it is neither saved nor treated
  // as present.
  if (header && !header_text(header->view())) return std::nullopt;
  return header;
}

void Session::set_session_saved(bool saved) {
  if (auto written = prefs_->set_session_saved(saved); !written) {
    log::warn(log::Target::session, "couldn't write the settings file: {}", written.error());
  }
}

void Session::save_locked() {
  std::optional<WipedString> header = api_cookie_header();
  // Without a cookie nothing is saved and last_saved_ stays as it was, so the next 2xx response
  // tries again.
  if (!header) return;
  if (auto saved = store_->save(header->view()); !saved) {
    log::warn(log::Target::session, "couldn't save the session to the secret store: {}",
              saved.error());
    return;
  }
  {
    std::lock_guard lock(last_saved_mutex_);
    last_saved_ = clock_->monotonic_now();
  }
  set_session_saved(true);
}

void Session::save_session() {
  if (!store_ || !store_->enabled()) return;
  std::lock_guard op(op_lock_);
  save_locked();
}

void Session::save_fresh_session() {
  // Clearing the flag first stops a later restore_session from laying the stored cookie over the
  // fresh one.
  restore_pending_ = false;
  save_session();
}

void Session::forget_locked() {
  restore_pending_ = false;
  // Every cookie of the service's host goes, whatever its Domain or Path: re-reading the
  // header text would miss cookies scoped to a narrower path and any the header cannot show.
  if (jar_) jar_->expire_host(base_.host);
  if (store_) store_->remove();
  {
    std::lock_guard lock(last_saved_mutex_);
    last_saved_.reset();
  }
  set_session_saved(false);
  log::info(log::Target::session, "session forgotten");
}

void Session::forget_session() {
  std::lock_guard op(op_lock_);
  forget_locked();
}

bool Session::restore_session() {
  // exchange lets only one caller through, even when calls race, and it does so before taking
  // op_lock_.
  if (!restore_pending_.exchange(false)) return false;
  std::lock_guard op(op_lock_);
  std::optional<WipedString> saved = store_ ? store_->load() : std::nullopt;
  if (!saved) {
    log::info(log::Target::session, "no saved session found; sign in");
    set_session_saved(false);
    return false;
  }
  // Over https each restored cookie is marked Secure. Every pair gets Path=/, and pieces without
  // '=' are skipped.
  const std::string_view suffix = base_.scheme == "https" ? "; Secure" : "";
  for (std::string_view pair : cookie_pairs(saved->view())) {
    if (pair.find('=') == std::string_view::npos) continue;
    WipedString cookie(pair);
    cookie.append("; Path=/");
    cookie.append(suffix);
    if (jar_) jar_->set_cookie(base_, cookie.view());
  }
  {
    std::lock_guard lock(last_saved_mutex_);
    // A restore counts as a fresh save, so 2xx responses right after it do not save again.
    last_saved_ = clock_->monotonic_now();
  }
  log::info(log::Target::session, "session restored after unlock");
  return true;
}

bool Session::saved_recently() const {
  std::lock_guard lock(last_saved_mutex_);
  if (!last_saved_) return false;
  const std::uint64_t now = clock_->monotonic_now();
  // For a save at monotonic time t, this returns true while now is below t +
  // kSessionResaveSeconds.
  return now < *last_saved_ + kSessionResaveSeconds;
}

void Session::observe_api_response(std::string_view path, int status) {
  if (path == "/api/me" && status == 401) {
    const bool has_cookie = api_cookie_header().has_value();
    // A 401 with no cookie and no saved copy has nothing to clear, so the forget and its settings
    // write are skipped.
    if (!has_cookie && !prefs_->snapshot().session_saved) return;  // nothing to forget
    forget_session();
    return;
  }
  if (path == "/api/logout") {
    forget_session();
    return;
  }
  // Any other non-2xx response changes nothing.
  if (status < 200 || status > 299) return;
  static constexpr std::array<std::string_view, 3> kSaveAtOnce = {
      "/api/login", "/api/account/mfa/verify", "/api/account/mfa/challenge"};
  // Sign-in steps always save at once. Other 2xx responses save only when the last save is not
  // recent.
  if (std::find(kSaveAtOnce.begin(), kSaveAtOnce.end(), path) != kSaveAtOnce.end() ||
      !saved_recently()) {
    save_session();
  }
}

}  // namespace orvanta
