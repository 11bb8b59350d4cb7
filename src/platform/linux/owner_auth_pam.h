// The owner's authentication through PAM: service "orvanta-desktop" (see orvanta-desktop.pam,
// installed as /etc/pam.d/orvanta-desktop), pam_authenticate then pam_acct_mgmt for the person
// running the app. What PAM asks and tells goes through a conversation, which on the desktop is
// a modal password dialog on the GTK main thread (password_dialog_gtk.*).
//
// authenticate blocks until PAM is done: call it on the blocking pool. One call at a time per
// object (the caller runs them single-flight).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/wiped.h"
#include "platform/owner_auth.h"

namespace orvanta::platform::linux_shell {

inline constexpr const char* kPamService = "orvanta-desktop";

inline constexpr std::string_view kWrongPassword = "That password didn't work — try again";

// What PAM asks of the person and what it tells them. Called on the authenticating thread.
class PamConversation {
 public:
  virtual ~PamConversation() = default;
  // Authentication begins; reason says what for ("unlock Orvanta"), user whose password it is.
  virtual void begin(std::string_view reason, std::string_view user) = 0;
  // A question: a secret (echo false) or a visible answer. Nothing when the person cancels.
  virtual std::optional<WipedString> ask(std::string_view prompt, bool echo) = 0;
  // The last answer was wrong and PAM asks again: the next question says so (problem), in
  // the same prompt, as a desktop's own unlock does.
  virtual void retry(std::string_view problem) = 0;
  // A message to show without an answer (PAM_TEXT_INFO, or PAM_ERROR_MSG when error), such
  // as a fingerprint reader's "Place your finger on the reader".
  virtual void tell(std::string_view text, bool error) = 0;
  // Authentication is over: close whatever is still shown.
  virtual void end() = 0;
};

class PamOwnerAuth final : public OwnerAuth {
 public:
  // user: empty for the account running the process. tries: how many wrong passwords one
  // authentication takes before it fails; 0 reads the system's LOGIN_RETRIES (login.defs).
  explicit PamOwnerAuth(PamConversation& conversation, std::string service = kPamService,
                        std::string user = {}, unsigned tries = 0);
  AuthResult authenticate(std::string_view reason) override;

 private:
  PamConversation& conversation_;
  std::string service_;
  std::string user_;
  unsigned tries_;
};

// LOGIN_RETRIES of a login.defs text (as login(1) reads it); 3 when it is missing or unusable.
unsigned login_retries(std::string_view login_defs);

// The name of the account running the process; empty when it has none.
std::string current_user_name();

}  // namespace orvanta::platform::linux_shell
