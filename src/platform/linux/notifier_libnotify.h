// Desktop notifications through libnotify (the session's notification service). Any thread.
#pragma once

#include "platform/notifier.h"

namespace orvanta::platform::linux_shell {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier();
  ~LibnotifyNotifier() override;
  Status show(std::string_view title, std::string_view body) override;
};

}  // namespace orvanta::platform::linux_shell
