// Runs the default GLib main context, blocking between events, until done() holds or the
// deadline passes (a timeout source wakes the context then). The calling thread must own the
// default context. True when done() held.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace orvanta::platform::linux_shell {

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(deadline.count()),
      [](gpointer flag) noexcept -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

}  // namespace orvanta::platform::linux_shell
