// Whose sign-in a job runs for. A download, an upload or an open takes a ticket when it starts;
// signing out, signing in as someone else, or the service no longer knowing the session ends
// that sign-in, and a job whose ticket is no longer current is stopped and must leave nothing
// behind (no file, no check-out, no window). A job that talks to the service also holds the
// session it started under (`JobSession`) and sends every later request with it, never with
// the session the cookie store holds by then, which may be the next person's.
//
// Threads: any. A job's last step that hands something over (a file moved into Downloads, a
// check-out recorded, a file opened) runs through commit(), so a sign-out waits for it or it
// sees the sign-out, never half of each.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/wiped.h"

namespace orvanta {

class Account {
 public:
  struct Ticket {
    std::uint64_t sign_in = 0;
    bool operator==(const Ticket&) const = default;
  };

  Ticket ticket() const;
  bool current(const Ticket& ticket) const;

  // How a sign-in ended, as far as its session at the service goes.
  enum class SessionEnd {
    left_open,  // a sign-out here only, or another person's sign-in: the service may still
                // take the session, so a job's clean-up (an abandon) may still use it
    closed,     // the service ended it (/api/logout) or no longer knows it (a 401 from /api/me)
  };

  // The service named the signed-in user (/api/me). A user other than the one known ends the
  // sign-in first (its session left open): true when it did.
  bool confirm_user(std::string_view user);
  // Sign-out: the sign-in ends and nobody is known until the next confirm_user.
  void end(SessionEnd how = SessionEnd::left_open);
  // Whether a job of this ticket may still clean up at the service under its own session: its
  // sign-in is current, or it ended with its session left open.
  bool may_clean_up(const Ticket& ticket) const;

  // Runs step when the ticket is still current, holding off any end() until it returns; false
  // (step not run) when the sign-in has ended.
  bool commit(const Ticket& ticket, const std::function<void()>& step);

 private:
  mutable std::recursive_mutex mutex_;  // commit's step may ask current() again
  std::uint64_t sign_in_ = 1;
  std::optional<std::string> user_;
  std::set<std::uint64_t> closed_;  // ended sign-ins whose session the service ended too
};

// A job's own sign-in: its ticket, and the session the service knew it by when it started (the
// Cookie header the cookie store held then). Copies share the session's text.
struct JobSession {
  Account::Ticket ticket;
  std::shared_ptr<const WipedString> cookie;  // none or empty: there was no session
};

// The words a job ends with when its sign-in ended under it.
inline constexpr std::string_view kSignedOut = "signed out";

}  // namespace orvanta
