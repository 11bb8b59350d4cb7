/*
 * Shows overall progress on the launcher icon by emitting the launcher-entry Update signal on the
 * session bus for this application's desktop id. Each set() fetches the bus anew and keeps no
 * connection of its own.
 */
#include "platform/linux/dock_progress_unity.h"

#include <algorithm>

#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {

UnityDockProgress::UnityDockProgress(std::string desktop_id)
    : app_uri_("application://" + std::move(desktop_id)) {}

UnityDockProgress::~UnityDockProgress() = default;

Status UnityDockProgress::set(std::optional<unsigned> percent) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return fail("no session bus: " + error_text(error.take().get()));

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (percent) {
    // Clamped to 100, then made a fraction: 42 gives 0.42, 250 gives 1.0.
    const double fraction = std::min(*percent, 100u) / 100.0;
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(TRUE));
  } else {
    // Only visibility is sent when clearing; the last progress value is not reset.
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(FALSE));
  }
  // The emit call consumes this floating reference, so no unref follows on either path.
  GVariant* params = g_variant_new("(sa{sv})", app_uri_.c_str(), &props);  // floating

  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/orvanta/desktop/launcher",
                                     "com.canonical.Unity.LauncherEntry", "Update", params,
                                     error.out())) {
    return fail(error_text(error.take().get()));
  }
  return {};
}

}  // namespace orvanta::platform::linux_shell
