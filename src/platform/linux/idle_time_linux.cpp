/*
 * Measures the seconds since the last user input on Linux through several back ends behind
 * IdleTime: an XScreenSaver query, a synchronous D-Bus call, or a Wayland idle notification that
 * reports only the moment idling began. session_idle_time returns a factory that reads the
 * session's environment when called, orders the candidate sources and returns the first one that
 * can be made. Each maker hands out a source only after its connection, and for D-Bus and Wayland
 * a first probe, succeed. A back end that is present but broken therefore falls through to the
 * next.
 */
#include "platform/linux/idle_time_linux.h"

#include <gio/gio.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/log.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "platform/linux/glib_holders.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace orvanta::platform::linux_shell {

namespace {

// Deleters for the X connection and for the block that XScreenSaverAllocInfo returns, so both are
// freed on every return path.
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

// Reuses one XScreenSaverInfo for every query. Its idle field is in milliseconds, so 90000 reads
// as 90.0 seconds. A query that returns 0 reads as no answer.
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

// A D-Bus method that answers the idle time in milliseconds: Mutter's GetIdletime (t) or the
// freedesktop screen saver's GetSessionIdleTime (u; KDE answers milliseconds there).
struct IdleMethod {
  const char* name;
  const char* path;
  const char* interface;
  const char* method;
  const char* reply_type;
};

constexpr IdleMethod kMutter{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                             "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)"};
constexpr IdleMethod kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)"};

class DbusIdleTime final : public IdleTime {
 public:
  DbusIdleTime(GObjectPtr<GDBusConnection> bus, const IdleMethod& method)
      : bus_(std::move(bus)), method_(method) {}

  // Each read is a blocking call with a 2000 ms timeout. A missing service, an error or a reply of
  // another type gives nothing. "(t)" is read as 64 bits; any other reply type is read as a 32-bit
  // "(u)" and widened, so 45000 becomes 45.0 seconds.
  std::optional<double> seconds_since_input() override {
    ErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), method_.name, method_.path, method_.interface, method_.method, nullptr,
        G_VARIANT_TYPE(method_.reply_type), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
    if (!reply) return std::nullopt;
    guint64 ms = 0;
    if (std::strcmp(method_.reply_type, "(t)") == 0) {
      g_variant_get(reply.get(), "(t)", &ms);
    } else {
      guint32 small = 0;
      g_variant_get(reply.get(), "(u)", &small);
      ms = small;
    }
    return static_cast<double>(ms) / 1000.0;
  }

 private:
  GObjectPtr<GDBusConnection> bus_;
  IdleMethod method_;
};

// Probes once, so a bus whose service refuses or lacks the method yields nothing.
// first_idle_source then moves on instead of keeping a source that never answers.
std::unique_ptr<IdleTime> dbus_idle_time(const IdleMethod& method) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return nullptr;
  auto source = std::make_unique<DbusIdleTime>(std::move(bus), method);
  if (!source->seconds_since_input()) return nullptr;
  return source;
}

// ---- Wayland

struct WlDisplayClose {
  void operator()(wl_display* d) const noexcept {
    if (d) wl_display_disconnect(d);
  }
};
struct WlRegistryDestroy {
  void operator()(wl_registry* r) const noexcept {
    if (r) wl_registry_destroy(r);
  }
};
struct WlSeatDestroy {
  void operator()(wl_seat* s) const noexcept {
    if (s) wl_seat_destroy(s);
  }
};
// The protocol objects, each with its own destructor request.
using WlObject = std::unique_ptr<void, void (*)(void*)>;

// The globals the registry advertises, gathered during the first round trip and searched
// afterwards. Each tuple also carries the version.
struct Globals {
  std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> list;  // name, interface
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
               std::uint32_t version) noexcept {
  // This callback is noexcept and an allocation failure would otherwise terminate the process, so
  // such a failure only loses that one global.
  try {
    static_cast<Globals*>(data)->list.emplace_back(name, interface, version);
  } catch (...) {
  }
}
// Removals are ignored because the list is scanned only once, right after the round trip in watch.
void on_global_remove(void*, wl_registry*, std::uint32_t) noexcept {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// When the compositor said idle; nothing after input.
using IdleSince = std::optional<std::chrono::steady_clock::time_point>;

// Stamps the moment the compositor reports the timeout; on_resumed clears it. Both run inside
// wl_display_roundtrip on the caller's thread.
void on_idled(void* data) noexcept {
  *static_cast<IdleSince*>(data) = std::chrono::steady_clock::now();
}
void on_resumed(void* data) noexcept {
  static_cast<IdleSince*>(data)->reset();
}

// Both protocols forward to the same two handlers, with data pointing at idle_since_.
constexpr ext_idle_notification_v1_listener kExtListener{
    [](void* data, ext_idle_notification_v1*) noexcept { on_idled(data); },
    [](void* data, ext_idle_notification_v1*) noexcept { on_resumed(data); }};
constexpr org_kde_kwin_idle_timeout_listener kKdeListener{
    [](void* data, org_kde_kwin_idle_timeout*) noexcept { on_idled(data); },
    [](void* data, org_kde_kwin_idle_timeout*) noexcept { on_resumed(data); }};

enum class WaylandProtocol { ext, kde };

// Turns the compositor's one-shot idle and resumed events into a running figure. Before the first
// idle event, or after a resume, it reads 0.
class WaylandIdleTime final : public IdleTime {
 public:
  WaylandIdleTime(std::unique_ptr<wl_display, WlDisplayClose> display, double threshold_s)
      : display_(std::move(display)), threshold_s_(threshold_s) {}

  // Binds the seat and the protocol's manager and asks to be told after the threshold.
  bool watch(WaylandProtocol protocol, std::uint32_t timeout_ms) {
    // The listener fills globals_, and the round trip makes the compositor send every global
    // before the list is scanned.
    registry_.reset(wl_display_get_registry(display_.get()));
    if (!registry_) return false;
    wl_registry_add_listener(registry_.get(), &kRegistryListener, &globals_);
    if (wl_display_roundtrip(display_.get()) < 0) return false;
    const wl_interface& wanted = protocol == WaylandProtocol::ext ? ext_idle_notifier_v1_interface
                                                                  : org_kde_kwin_idle_interface;
    // Binds the first seat and the first manager of the wanted interface, both at version 1. The
    // null checks skip any later duplicates.
    for (const auto& [name, interface, version] : globals_.list) {
      if (!seat_ && interface == wl_seat_interface.name) {
        seat_.reset(
            static_cast<wl_seat*>(wl_registry_bind(registry_.get(), name, &wl_seat_interface, 1)));
      } else if (!manager_ && interface == wanted.name) {
        void* bound = wl_registry_bind(registry_.get(), name, &wanted, 1);
        // The manager pointer is type-erased, so its deleter must carry the protocol's own destroy
        // request, chosen here.
        manager_ =
            protocol == WaylandProtocol::ext
                ? WlObject(bound,
                           [](void* p) noexcept {
                             ext_idle_notifier_v1_destroy(static_cast<ext_idle_notifier_v1*>(p));
                           })
                : WlObject(bound, [](void* p) noexcept {
                    org_kde_kwin_idle_destroy(static_cast<org_kde_kwin_idle*>(p));
                  });
      }
    }
    // A compositor without a seat or without the protocol fails here. Objects already bound are
    // released along with the source.
    if (!seat_ || !manager_.get()) return false;
    if (protocol == WaylandProtocol::ext) {
      auto* n = ext_idle_notifier_v1_get_idle_notification(
          static_cast<ext_idle_notifier_v1*>(manager_.get()), timeout_ms, seat_.get());
      if (!n) return false;
      notification_ = WlObject(n, [](void* p) noexcept {
        ext_idle_notification_v1_destroy(static_cast<ext_idle_notification_v1*>(p));
      });
      ext_idle_notification_v1_add_listener(n, &kExtListener, &idle_since_);
    } else {
      auto* t = org_kde_kwin_idle_get_idle_timeout(static_cast<org_kde_kwin_idle*>(manager_.get()),
                                                   seat_.get(), timeout_ms);
      if (!t) return false;
      notification_ = WlObject(t, [](void* p) noexcept {
        org_kde_kwin_idle_timeout_release(static_cast<org_kde_kwin_idle_timeout*>(p));
      });
      org_kde_kwin_idle_timeout_add_listener(t, &kKdeListener, &idle_since_);
    }
    // A second round trip ensures the compositor has handled the request before the source is
    // handed out. A broken connection fails the whole watch.
    return wl_display_roundtrip(display_.get()) >= 0;
  }

  std::optional<double> seconds_since_input() override {
    // A round trip delivers whatever the compositor said since the last round.
    if (wl_display_roundtrip(display_.get()) < 0) return std::nullopt;
    if (!idle_since_) return 0.0;
    // For example, with a 5-minute threshold and an idle event 20 seconds ago, this reads 300 + 20
    // = 320 seconds.
    return threshold_s_ +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - *idle_since_).count();
  }

 private:
  // Declared first, so the connection goes last.
  std::unique_ptr<wl_display, WlDisplayClose> display_;
  double threshold_s_;
  // The listeners write here while their objects live, so these outlive them.
  Globals globals_;
  IdleSince idle_since_;
  std::unique_ptr<wl_registry, WlRegistryDestroy> registry_;
  std::unique_ptr<wl_seat, WlSeatDestroy> seat_;
  // Starts with no-op deleters, so a source whose watch stopped early still destroys cleanly.
  WlObject manager_{nullptr, [](void*) noexcept {}};
  WlObject notification_{nullptr, [](void*) noexcept {}};
};

std::unique_ptr<IdleTime> wayland_idle_time(WaylandProtocol protocol,
                                            std::chrono::milliseconds threshold,
                                            const std::string& display) {
  std::unique_ptr<wl_display, WlDisplayClose> connection(
      wl_display_connect(display.empty() ? nullptr : display.c_str()));
  if (!connection) return nullptr;
  // The protocols take a 32-bit millisecond timeout. The clamp keeps it between 1 and 4294967295,
  // so 0 becomes 1 and larger values saturate.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      threshold.count(), 1, std::numeric_limits<std::uint32_t>::max());
  auto source = std::make_unique<WaylandIdleTime>(std::move(connection),
                                                  static_cast<double>(threshold.count()) / 1000.0);
  if (!source->watch(protocol, static_cast<std::uint32_t>(ms))) return nullptr;
  return source;
}

// An unset variable reads as empty, so callers treat unset and empty alike.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::unique_ptr<IdleTime> x11_idle_time(const std::string& display) {
  // An empty name passes null, so Xlib uses $DISPLAY.
  std::unique_ptr<Display, DisplayClose> connection(
      XOpenDisplay(display.empty() ? nullptr : display.c_str()));
  if (!connection) return nullptr;
  int event_base = 0, error_base = 0;
  // A server without the screen saver extension can't report idle time, so no source is made.
  if (!XScreenSaverQueryExtension(connection.get(), &event_base, &error_base)) return nullptr;
  std::unique_ptr<XScreenSaverInfo, XFreeInfo> info(XScreenSaverAllocInfo());
  if (!info) return nullptr;
  return std::make_unique<X11IdleTime>(std::move(connection), std::move(info));
}

std::unique_ptr<IdleTime> mutter_idle_time() {
  return dbus_idle_time(kMutter);
}

std::unique_ptr<IdleTime> screensaver_idle_time() {
  return dbus_idle_time(kScreenSaver);
}

std::unique_ptr<IdleTime> ext_idle_notify_time(std::chrono::milliseconds threshold,
                                               const std::string& display) {
  return wayland_idle_time(WaylandProtocol::ext, threshold, display);
}

std::unique_ptr<IdleTime> kde_idle_time(std::chrono::milliseconds threshold,
                                        const std::string& display) {
  return wayland_idle_time(WaylandProtocol::kde, threshold, display);
}

std::string_view idle_source_name(IdleSource source) {
  switch (source) {
    case IdleSource::mutter:
      return "Mutter's idle monitor";
    case IdleSource::screensaver:
      return "the freedesktop screen saver";
    case IdleSource::ext_idle_notify:
      return "ext-idle-notify-v1";
    case IdleSource::kde_idle:
      return "org_kde_kwin_idle";
    case IdleSource::xscreensaver:
      return "XScreenSaver";
  }
  return "?";
}

std::vector<IdleSource> idle_source_order(const SessionKind& session) {
  // XDG_SESSION_TYPE decides when it is "wayland" or "x11"; otherwise a set WAYLAND_DISPLAY means
  // Wayland. Type "tty" with WAYLAND_DISPLAY set takes the Wayland list, and type "x11" with both
  // displays set takes XScreenSaver and then the screen saver.
  const bool wayland = session.session_type == "wayland" ||
                       (session.session_type != "x11" && session.wayland_display);
  if (wayland) {
    return {IdleSource::mutter, IdleSource::screensaver, IdleSource::ext_idle_notify,
            IdleSource::kde_idle};
  }
  // With neither Wayland nor an X display, only the D-Bus screen saver is left.
  if (session.x_display) return {IdleSource::xscreensaver, IdleSource::screensaver};
  return {IdleSource::screensaver};
}

std::unique_ptr<IdleTime> first_idle_source(const std::vector<IdleSource>& order,
                                            const IdleSourceMaker& make) {
  // Sources are tried strictly in order and the first non-null one wins. An empty order, or one
  // where every source fails, gives null.
  for (const IdleSource source : order) {
    if (std::unique_ptr<IdleTime> made = make(source)) {
      log::info(log::Target::lock, "idle time from {}", idle_source_name(source));
      return made;
    }
  }
  return nullptr;
}

IdleTimeFactory session_idle_time(std::uint64_t idle_minutes) {
  // Past what a protocol's 32-bit milliseconds hold, the timeout saturates there.
  constexpr std::uint64_t kMaxMinutes = std::numeric_limits<std::uint32_t>::max() / 60'000;
  const std::chrono::milliseconds threshold(static_cast<std::chrono::milliseconds::rep>(
      std::min(idle_minutes, kMaxMinutes + 1) * 60'000));
  return [threshold]() -> std::unique_ptr<IdleTime> {
    // The environment is read each time the factory runs, not when the factory is made.
    const SessionKind session{std::string(env("XDG_SESSION_TYPE")), !env("WAYLAND_DISPLAY").empty(),
                              !env("DISPLAY").empty()};
    return first_idle_source(idle_source_order(session),
                             [threshold](IdleSource source) -> std::unique_ptr<IdleTime> {
                               // Only the Wayland sources take the threshold; the others report
                               // idle time directly.
                               switch (source) {
                                 case IdleSource::mutter:
                                   return mutter_idle_time();
                                 case IdleSource::screensaver:
                                   return screensaver_idle_time();
                                 case IdleSource::ext_idle_notify:
                                   return ext_idle_notify_time(threshold);
                                 case IdleSource::kde_idle:
                                   return kde_idle_time(threshold);
                                 case IdleSource::xscreensaver:
                                   return x11_idle_time();
                               }
                               return nullptr;
                             });
  };
}

}  // namespace orvanta::platform::linux_shell
