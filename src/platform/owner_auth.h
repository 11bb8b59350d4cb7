// The owner's authentication: proves that the person at the machine is its owner (the system
// password, or a fingerprint where the system offers one). It also serves as the presence
// check of the device-key module. Linux: PAM (src/platform/linux/owner_auth_pam.*).
//
// authenticate blocks until the person has answered: call it on the blocking pool, never on
// the main thread (the prompt itself runs there).
#pragma once

#include <string>
#include <string_view>

namespace orvanta::platform {

enum class AuthOutcome {
  confirmed,
  cancelled,    // the person closed the prompt
  failed,       // a wrong answer
  unavailable,  // the system cannot authenticate anyone here
};

struct AuthResult {
  AuthOutcome outcome = AuthOutcome::unavailable;
  std::string message;  // for a person; empty when confirmed
};

class OwnerAuth {
 public:
  virtual ~OwnerAuth() = default;
  // reason is shown with the prompt ("unlock Orvanta").
  virtual AuthResult authenticate(std::string_view reason) = 0;
};

}  // namespace orvanta::platform
