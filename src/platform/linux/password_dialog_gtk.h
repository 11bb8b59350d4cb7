// The PAM conversation on the desktop: a modal password dialog for each question and a small
// message window for what PAM tells (a fingerprint reader's prompt, an error), both on the GTK
// main thread over the main window. The authenticating thread waits for the answer; it must
// not be the main thread.
//
// Widget names, for tests that drive the real window: the dialog "orvanta-password-dialog",
// its entry "orvanta-password-entry", the message window "orvanta-auth-message".
#pragma once

#include <memory>

#include "platform/linux/owner_auth_pam.h"
#include "platform/main_thread.h"

namespace orvanta::platform::linux_shell {

class GtkPasswordConversation final : public PamConversation {
 public:
  explicit GtkPasswordConversation(std::shared_ptr<MainThread> main);
  ~GtkPasswordConversation() override;

  void begin(std::string_view reason) override;
  std::optional<WipedString> ask(std::string_view prompt, bool echo) override;
  void tell(std::string_view text, bool error) override;
  void end() override;

 private:
  struct Shown;  // the message window; main thread only
  std::shared_ptr<MainThread> main_;
  std::string reason_;
  std::shared_ptr<Shown> shown_;
};

}  // namespace orvanta::platform::linux_shell
