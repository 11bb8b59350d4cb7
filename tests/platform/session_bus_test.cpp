// The session-bus facilities against a private bus (the test command runs every test inside
// dbus-run-session): the launcher progress signal, and notifications shown to a stand-in
// notification service owned by this process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/skip.h"
#include "platform/linux/dock_progress_unity.h"
#include "platform/linux/glib_holders.h"
#include "platform/linux/notifier_libnotify.h"
#include "pump_until.h"

namespace orvanta::platform::linux_shell {
namespace {

// Connects to the session bus, or gives an empty holder when no bus can be reached; the GError
// stays in the slot unread, and each test skips when the holder is empty.
GObjectPtr<GDBusConnection> session_bus() {
  ErrorSlot error;
  return GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
}

// One LauncherEntry Update signal as decoded; a field keeps its default when the signal's property
// dictionary lacks that key, so progress reads -1 when none was sent.
struct Update {
  std::string app_uri;
  bool visible = false;
  double progress = -1;
};

// The signal callback. data is the test's vector of updates. The URI is borrowed from params
// through "&s", while "@a{sv}" hands back a new reference that must be unreferenced after the
// lookups.
void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer data) {
  auto* seen = static_cast<std::vector<Update>*>(data);
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  Update u{uri};
  // A gboolean is needed because the "b" lookup writes a gboolean, not a C++ bool.
  gboolean visible = FALSE;
  if (g_variant_lookup(props, "progress-visible", "b", &visible)) u.visible = visible;
  g_variant_lookup(props, "progress", "d", &u.progress);
  g_variant_unref(props);
  seen->push_back(u);
}

TEST(UnityDockProgress, SignalsProgressAndRemoval) {
  auto bus = session_bus();
  if (!bus) ORVANTA_SKIP_WITHOUT("a session bus (run under dbus-run-session)");
  std::vector<Update> seen;
  // The null sender, object path and arg0 match an Update from anyone. The subscription is made
  // before the dock exists, so its first signal can't be missed.
  const guint sub = g_dbus_connection_signal_subscribe(
      bus.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_update, &seen, nullptr);

  UnityDockProgress dock("com.orvanta.desktop.desktop");
  ASSERT_TRUE(dock.set(42u));
  ASSERT_TRUE(dock.set(std::nullopt));
  // Signal callbacks are dispatched on this thread's default context, so nothing reaches seen
  // until the context is pumped.
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  g_dbus_connection_signal_unsubscribe(bus.get(), sub);

  EXPECT_EQ(seen[0].app_uri, "application://com.orvanta.desktop.desktop");
  EXPECT_TRUE(seen[0].visible);
  EXPECT_DOUBLE_EQ(seen[0].progress, 0.42);
  EXPECT_FALSE(seen[1].visible);
}

// A stand-in for the desktop's notification service.
constexpr const char* kNotificationsXml = R"(
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// The (summary, body) pair of each Notify call, in arrival order.
struct Shown {
  std::vector<std::pair<std::string, std::string>> notes;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    shown->notes.emplace_back(summary, body);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
  } else if (name == "GetCapabilities") {
    // The ^as format reads a null-terminated array, hence the trailing nullptr.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

TEST(LibnotifyNotifier, ShowsTitleAndBody) {
  auto bus = session_bus();
  if (!bus) ORVANTA_SKIP_WITHOUT("a session bus (run under dbus-run-session)");
  ErrorSlot error;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, error.out());
  ASSERT_NE(node, nullptr);
  Shown shown;
  // Static, so the vtable outlives the registration that points at it.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  const guint object =
      g_dbus_connection_register_object(bus.get(), "/org/freedesktop/Notifications",
                                        node->interfaces[0], &vtable, &shown, nullptr, error.out());
  ASSERT_NE(object, 0u);
  bool owned = false;
  // The name is owned only after the object is registered, so a client that sees the owner finds
  // the object already served. No name-lost handler is given.
  const guint name = g_bus_own_name_on_connection(
      bus.get(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
      &owned, nullptr);
  // The name-acquired callback runs on the default context, so the owned flag only changes while
  // the context is pumped.
  ASSERT_TRUE(pump_until([&] { return owned; }));

  // The notifier blocks on the bus while this thread serves the stand-in.
  Status result;
  // If show ran here, its blocking call would wait for a reply that only comes while this thread
  // dispatches on_call. result is written on the other thread and read only after join.
  std::thread show([&] { result = LibnotifyNotifier().show("Upload finished", "3 files"); });
  ASSERT_TRUE(pump_until([&] { return !shown.notes.empty(); }));
  // Notify can be recorded before the reply reaches the notifier, so join waits for show to
  // return.
  show.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(shown.notes[0], (std::pair<std::string, std::string>{"Upload finished", "3 files"}));

  // Teardown runs in reverse: the name is released, then the object is unregistered, and only then
  // is the node info freed, because the registration borrowed interfaces[0] from it.
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus.get(), object);
  g_dbus_node_info_unref(node);
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
