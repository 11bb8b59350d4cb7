// The PAM conversation on the desktop: one modal password dialog for the whole authentication
// (a wrong password is asked again in it, with the problem in words) and a small message
// window for what PAM tells (a fingerprint reader's prompt, an error), both on the GTK main
// thread over the main window. The dialog says whose login password it wants. The
// authenticating thread waits for the answer; it must not be the main thread.
//
// Widget names, for tests that drive the real window: the dialog "orvanta-password-dialog",
// its heading "orvanta-password-heading", prompt "orvanta-password-prompt", problem line
// "orvanta-password-problem" and entry "orvanta-password-entry", the message window
// "orvanta-auth-message".
#pragma once

#include <memory>

#include "platform/linux/owner_auth_pam.h"
#include "platform/main_thread.h"

namespace orvanta::platform::linux_shell {

class GtkPasswordConversation final : public PamConversation {
 public:
  explicit GtkPasswordConversation(std::shared_ptr<MainThread> main);
  ~GtkPasswordConversation() override;

  void begin(std::string_view reason, std::string_view user) override;
  std::optional<WipedString> ask(std::string_view prompt, bool echo) override;
  void retry(std::string_view problem) override;
  void tell(std::string_view text, bool error) override;
  void end() override;

  struct Shown;  // the dialog and the message window; main thread only

 private:
  std::shared_ptr<MainThread> main_;
  std::string reason_;
  std::string user_;
  std::string problem_;  // for the next question
  std::shared_ptr<Shown> shown_;
};

}  // namespace orvanta::platform::linux_shell
