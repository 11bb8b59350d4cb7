#include "platform/linux/power_logind.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

class FdHold final : public PowerHold {
 public:
  explicit FdHold(int fd) : fd_(fd) {}
  ~FdHold() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdHold(const FdHold&) = delete;
  FdHold& operator=(const FdHold&) = delete;

 private:
  int fd_;
};

}  // namespace

std::expected<std::unique_ptr<PowerHold>, int> LogindInhibitor::hold(std::string_view reason) {
  ErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!bus) {
    const GErrorPtr e = error.take();
    return std::unexpected(e ? static_cast<int>(e->code) : -1);
  }
  const std::string why(reason);
  GUnixFDList* fds_raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Orvanta", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds_raw, nullptr, error.out()));
  GObjectPtr<GUnixFDList> fds(fds_raw);
  if (!reply) {
    const GErrorPtr e = error.take();
    return std::unexpected(e ? static_cast<int>(e->code) : -1);
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds) return std::unexpected(-1);
  const int fd = g_unix_fd_list_get(fds.get(), index, error.out());
  if (fd < 0) {
    const GErrorPtr e = error.take();
    return std::unexpected(e ? static_cast<int>(e->code) : -1);
  }
  return std::make_unique<FdHold>(fd);
}

}  // namespace orvanta::platform::linux_shell
