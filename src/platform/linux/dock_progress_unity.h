// Launcher progress through the LauncherEntry "Update" signal on the session bus, which docks
// and panels that show progress on an application's icon listen to. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/dock_progress.h"

namespace orvanta::platform::linux_shell {

class UnityDockProgress final : public DockProgress {
 public:
  // desktop_id names the application's desktop file, e.g. "com.orvanta.desktop.desktop".
  explicit UnityDockProgress(std::string desktop_id);
  ~UnityDockProgress() override;
  Status set(std::optional<unsigned> percent) override;

 private:
  std::string app_uri_;
};

}  // namespace orvanta::platform::linux_shell
