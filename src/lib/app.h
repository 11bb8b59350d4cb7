// The application handle: the platform facilities and the managed state objects that routes,
// tasks and threads look up. Made once at start-up (or by a test), it outlives every request.
// The state objects guard their own tables; the handle itself is never changed after start-up.
#pragma once

#include <memory>

#include "lib/clock.h"
#include "lock/lock.h"
#include "platform/dock_progress.h"
#include "platform/notifier.h"
#include "platform/window.h"
#include "power/activity.h"

namespace orvanta {

// The shell's facilities, owned by whoever made the handle (the executable or a test).
struct Platform {
  const Clock* clock = &system_clock();
  platform::Notifier* notifier = nullptr;
  platform::DockProgress* dock = nullptr;
  platform::Windows* windows = nullptr;
};

struct App {
  Platform platform;
  std::shared_ptr<Lock> lock = std::make_shared<Lock>(10);
  Activity activity;
};

}  // namespace orvanta
