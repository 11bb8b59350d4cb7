// The platform facilities the engine reaches: the clock and the interfaces of src/platform/,
// each implemented once for Linux (src/platform/linux/) and by the tests' doubles. Owned by
// whoever made the application handle (the executable or a test); the pointers are set at
// start-up and read from any thread afterwards.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/timer.h"
#include "platform/disk_encryption.h"
#include "platform/dock_progress.h"
#include "platform/idle_time.h"
#include "platform/main_thread.h"
#include "platform/drag_source.h"
#include "platform/installer.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/owner_auth.h"
#include "platform/power.h"
#include "platform/preview.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace orvanta {

class KeyStoreFactory;  // session/key_store.h: the secret store is reached through the session

struct Platform {
  const Clock* clock = &system_clock();
  Timer* timer = &system_timer();  // waits on the same clock
  platform::Notifier* notifier = nullptr;
  platform::DockProgress* dock = nullptr;
  platform::Windows* windows = nullptr;
  platform::Shell* shell = nullptr;
  platform::PowerInhibitor* power = nullptr;
  platform::DiskEncryptionProbe* disk = nullptr;
  platform::DragSource* drag_source = nullptr;  // none: drops can't be read
  KeyStoreFactory* key_stores = nullptr;        // none: nothing is kept in the secret store
  platform::OwnerAuth* owner_auth = nullptr;    // none: the owner cannot be authenticated
  platform::Opener* opener = nullptr;           // none: files can't be opened in other applications
  std::shared_ptr<platform::MainThread> main_thread;  // none: no preview windows
  platform::PreviewWindows* previews = nullptr;       // none: no preview windows
  platform::DocumentConverter* converter = nullptr;   // none: office documents aren't previewed
  platform::IdleTimeFactory idle_time;       // none: the idle lock never sees the person idle
  platform::Installer* installer = nullptr;  // none: updates can't be installed
};

}  // namespace orvanta
