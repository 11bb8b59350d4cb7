// The owner's authentication as a test scripts it: every call answers with the outcome set
// last, and is counted. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owner_auth.h"

namespace orvanta::testing {

// Answers every authenticate call with the outcome last set, by the constructor or by answer(),
// and keeps each call's reason in order.
class ScriptedOwnerAuth final : public platform::OwnerAuth {
 public:
  explicit ScriptedOwnerAuth(platform::AuthOutcome outcome = platform::AuthOutcome::confirmed)
      : outcome_(outcome) {}

  platform::AuthResult authenticate(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    // The reason is recorded before the outcome is chosen, so calls() counts refused calls too.
    reasons_.emplace_back(reason);
    // Only a confirmed answer carries no message. Each other outcome returns its own fixed text.
    switch (outcome_) {
      case platform::AuthOutcome::confirmed:
        return {outcome_, {}};
      case platform::AuthOutcome::cancelled:
        return {outcome_, "Unlock was cancelled"};
      case platform::AuthOutcome::failed:
        return {outcome_, "That password didn't work — try again"};
      case platform::AuthOutcome::unavailable:
        return {outcome_, "this computer can't check your login password: no test user"};
    }
    // Reached only for an outcome value outside the four cases, which is answered with no message.
    return {outcome_, {}};
  }

  void answer(platform::AuthOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return reasons_.size();
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  mutable std::mutex mutex_;
  platform::AuthOutcome outcome_;
  std::vector<std::string> reasons_;
};

}  // namespace orvanta::testing
