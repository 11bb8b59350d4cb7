/*
 * Shows notifications through libnotify, serialising initialisation and every show under one
 * process-wide mutex. The constructor doesn't check the init result; show tries again and reports
 * a failure if init still fails.
 */
#include "platform/linux/notifier_libnotify.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {
std::mutex g_notify_mutex;  // libnotify keeps process-wide state
}

LibnotifyNotifier::LibnotifyNotifier() {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted()) notify_init("Orvanta");
}

LibnotifyNotifier::~LibnotifyNotifier() = default;

Status LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(g_notify_mutex);
  if (!notify_is_initted() && !notify_init("Orvanta")) {
    return fail("the notification service is not available");
  }
  // The copies give the NUL-terminated strings that libnotify's C API takes.
  const std::string t(title);
  const std::string b(body);
  GObjectPtr<NotifyNotification> note(notify_notification_new(t.c_str(), b.c_str(), nullptr));
  if (!note) return fail("couldn't build the notification");
  ErrorSlot error;
  // A failed show returns the GError's message as the error text.
  if (!notify_notification_show(note.get(), error.out())) {
    return fail(error_text(error.take().get()));
  }
  return {};
}

}  // namespace orvanta::platform::linux_shell
