// Whose sign-in a job runs for. A download, an upload or an open takes a ticket when it starts;
// signing out, or signing in as someone else, ends that sign-in, and a job whose ticket is no
// longer current is stopped and must leave nothing behind (no file, no check-out, no window).
//
// Threads: any. A job's last step that hands something over (a file moved into Downloads, a
// check-out recorded, a file opened) runs through commit(), so a sign-out waits for it or it
// sees the sign-out, never half of each.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

class Account {
 public:
  struct Ticket {
    std::uint64_t sign_in = 0;
    bool operator==(const Ticket&) const = default;
  };

  Ticket ticket() const;
  bool current(const Ticket& ticket) const;

  // The service named the signed-in user (/api/me). A user other than the one known ends the
  // sign-in first: true when it did.
  bool confirm_user(std::string_view user);
  // Sign-out: the sign-in ends and nobody is known until the next confirm_user.
  void end();

  // Runs step when the ticket is still current, holding off any end() until it returns; false
  // (step not run) when the sign-in has ended.
  bool commit(const Ticket& ticket, const std::function<void()>& step);

 private:
  mutable std::recursive_mutex mutex_;  // commit's step may ask current() again
  std::uint64_t sign_in_ = 1;
  std::optional<std::string> user_;
};

// The words a job ends with when its sign-in ended under it.
inline constexpr std::string_view kSignedOut = "signed out";

}  // namespace orvanta
