/*
 * Tracks sign-ins as a counter under one mutex: a ticket copies it, and end() or a new user bumps
 * it, so older tickets stop matching.
 */
#include "base/account.h"

namespace orvanta {

Account::Ticket Account::ticket() const {
  std::lock_guard lock(mutex_);
  return Ticket{sign_in_};
}

bool Account::current(const Ticket& ticket) const {
  std::lock_guard lock(mutex_);
  return ticket.sign_in == sign_in_;
}

bool Account::confirm_user(std::string_view user) {
  std::lock_guard lock(mutex_);
  const bool other = user_ && *user_ != user;
  // The first confirm after end() only records the name, since user_ is empty then.
  if (other) ++sign_in_;
  user_ = std::string(user);
  return other;
}

void Account::end(SessionEnd how) {
  std::lock_guard lock(mutex_);
  if (how == SessionEnd::closed) closed_.insert(sign_in_);
  ++sign_in_;
  user_.reset();
}

bool Account::may_clean_up(const Ticket& ticket) const {
  std::lock_guard lock(mutex_);
  // With sign_in_ at 5 and closed_ holding 4, ticket 3 may clean up and ticket 4 may not.
  return ticket.sign_in == sign_in_ ||
         (ticket.sign_in < sign_in_ && !closed_.contains(ticket.sign_in));
}

bool Account::commit(const Ticket& ticket, const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  if (ticket.sign_in != sign_in_) return false;
  // Runs under the lock, so an end() on another thread waits until step returns.
  step();
  return true;
}

}  // namespace orvanta
