/*
 * Opens a file or URI with the desktop's default handler through GIO, always inside a closure run
 * through run_on_main_thread. A file path is first turned into a file URI, so both calls end in
 * g_app_info_launch_default_for_uri. Its GError message becomes the failure text, and an exception
 * becomes "the opener failed".
 */
#include "platform/linux/opener_gio.h"

#include <string>

#include "base/guarded.h"
#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

Status launch_uri(const char* uri) {
  ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) {
    return fail(error_text(error.take().get()));
  }
  return {};
}

Status launch_default(const std::string& path) {
  // g_file_new_for_path does no I/O; it only builds the object from which the URI is formed.
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return launch_uri(uri.get());
}

}  // namespace

Status GioOpener::open_with_default_app(const std::filesystem::path& path) {
  const std::string text = path.string();
  // text is captured by reference because run_on_main_thread waits until the closure has run or
  // been dropped.
  auto task = [&text]() -> Status {
    return guarded(
        "open with the default app", [&text] { return launch_default(text); },
        Status(fail("the opener failed")));
  };
  auto opened = run_on_main_thread(*main_, task);
  // An empty result means the dispatcher closed before the closure ran.
  if (!opened) return fail("the app is closing");
  return *opened;
}

Status GioOpener::open_uri(const std::string& uri) {
  auto task = [&uri]() -> Status {
    return guarded(
        "open in the default browser", [&uri] { return launch_uri(uri.c_str()); },
        Status(fail("the opener failed")));
  };
  auto opened = run_on_main_thread(*main_, task);
  if (!opened) return fail("the app is closing");
  return *opened;
}

}  // namespace orvanta::platform::linux_shell
