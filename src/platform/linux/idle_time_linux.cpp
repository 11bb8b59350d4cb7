#include "platform/linux/idle_time_linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {

namespace {

struct DisplayClose {
  void operator()(Display* d) const noexcept {
    if (d) XCloseDisplay(d);
  }
};
struct XFreeInfo {
  void operator()(XScreenSaverInfo* i) const noexcept {
    if (i) XFree(i);
  }
};

class X11IdleTime final : public IdleTime {
 public:
  X11IdleTime(std::unique_ptr<Display, DisplayClose> display,
              std::unique_ptr<XScreenSaverInfo, XFreeInfo> info)
      : display_(std::move(display)), info_(std::move(info)) {}

  std::optional<double> seconds_since_input() override {
    if (XScreenSaverQueryInfo(display_.get(), DefaultRootWindow(display_.get()), info_.get()) ==
        0) {
      return std::nullopt;
    }
    return static_cast<double>(info_->idle) / 1000.0;
  }

 private:
  std::unique_ptr<Display, DisplayClose> display_;
  std::unique_ptr<XScreenSaverInfo, XFreeInfo> info_;
};

class MutterIdleTime final : public IdleTime {
 public:
  explicit MutterIdleTime(GObjectPtr<GDBusConnection> bus) : bus_(std::move(bus)) {}

  std::optional<double> seconds_since_input() override {
    ErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
        "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
    if (!reply) return std::nullopt;
    guint64 ms = 0;
    g_variant_get(reply.get(), "(t)", &ms);
    return static_cast<double>(ms) / 1000.0;
  }

 private:
  GObjectPtr<GDBusConnection> bus_;
};

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::unique_ptr<IdleTime> x11_idle_time(const std::string& display) {
  std::unique_ptr<Display, DisplayClose> connection(
      XOpenDisplay(display.empty() ? nullptr : display.c_str()));
  if (!connection) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(connection.get(), &event_base, &error_base)) return nullptr;
  std::unique_ptr<XScreenSaverInfo, XFreeInfo> info(XScreenSaverAllocInfo());
  if (!info) return nullptr;
  return std::make_unique<X11IdleTime>(std::move(connection), std::move(info));
}

std::unique_ptr<IdleTime> mutter_idle_time() {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return nullptr;
  auto source = std::make_unique<MutterIdleTime>(std::move(bus));
  if (!source->seconds_since_input()) return nullptr;
  return source;
}

IdleTimeFactory session_idle_time() {
  return []() -> std::unique_ptr<IdleTime> {
    if (env("XDG_SESSION_TYPE") == "wayland") return mutter_idle_time();
    if (!env("DISPLAY").empty()) return x11_idle_time();
    return nullptr;
  };
}

}  // namespace orvanta::platform::linux_shell
