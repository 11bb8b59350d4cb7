/*
 * Asks logind over the system bus to block idle sleep. The reason is passed as the "why" text. The
 * result is a `PowerHold` owning the descriptor logind returns. Each failure becomes a text error
 * through `refused`.
 */
#include "platform/linux/power_logind.h"

#include <gio/gunixfdlist.h>

#include <string>

#include "base/unique_fd.h"
#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

// logind keeps the inhibitor while the descriptor is open.
class FdHold final : public PowerHold {
 public:
  // The descriptor comes from `g_unix_fd_list_get`, a duplicate this object now owns.
  explicit FdHold(int fd) : fd_(fd) {}

 private:
  UniqueFd fd_;
};

// "{code}: {message}", the code signed as GLib gives it, -1 without an error.
std::unexpected<std::string> refused(const GErrorPtr& e) {
  // A failure without a `GError`, such as a reply without descriptors, is reported as "-1".
  if (!e) return fail("-1");
  return fail(std::to_string(e->code) + ": " + error_text(e.get()));
}

}  // namespace

Result<std::unique_ptr<PowerHold>> LogindInhibitor::hold(std::string_view reason) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!bus) {
    return refused(error.take());
  }
  const std::string why(reason);
  GUnixFDList* fds_raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Orvanta", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds_raw, nullptr, error.out()));
  // Taken into a holder before the reply is checked, so the list is released on every path.
  GObjectPtr<GUnixFDList> fds(fds_raw);
  if (!reply) {
    return refused(error.take());
  }
  gint32 index = -1;
  // The "h" value is an index into `fds`, not a descriptor.
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds) return refused(nullptr);
  const int fd = g_unix_fd_list_get(fds.get(), index, error.out());
  if (fd < 0) {
    return refused(error.take());
  }
  return std::make_unique<FdHold>(fd);
}

}  // namespace orvanta::platform::linux_shell
