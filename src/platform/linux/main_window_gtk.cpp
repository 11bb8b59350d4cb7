/*
 * Implements the window and its registry by sending each widget call through run_on_main_thread
 * and reading the widget pointers only inside those closures, where forget() also writes them. An
 * empty optional from run_on_main_thread means the task never ran, and each method turns that into
 * nothing or a shutdown error. A null widget inside the closure means the window is gone.
 */
#include "platform/linux/main_window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace orvanta::platform::linux_shell {

GtkMainWindow::GtkMainWindow(std::shared_ptr<MainThread> main, GtkWidget* window,
                             WebKitWebView* view)
    : main_(std::move(main)), window_(window), view_(view) {}

std::optional<bool> GtkMainWindow::has_focus() {
  auto focus = run_on_main_thread(*main_, [this]() -> std::optional<bool> {
    if (!window_) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  });
  // There are two layers here: the outer optional is empty when the task never ran, the inner one
  // when the window is gone, and both fold to nothing.
  return focus ? *focus : std::nullopt;
}

Status GtkMainWindow::load(const std::string& url) {
  if (url.empty()) return fail("no address to show");
  // url is captured by reference because run_on_main_thread waits for the closure.
  auto loaded = run_on_main_thread(*main_, [this, &url]() -> Status {
    if (!view_) return fail("the main window is closed");
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  });
  if (!loaded) return fail("the app is shutting down");
  return *loaded;
}

Status GtkMainWindow::evaluate_script(const std::string& script) {
  auto started = run_on_main_thread(*main_, [this, &script]() -> Status {
    if (!view_) return fail("the main window is closed");
    // No callback is passed, so the script's result and any error it throws are discarded.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
  if (!started) return fail("the app is shutting down");
  return *started;
}

void GtkMainWindow::forget() {
  window_ = nullptr;
  view_ = nullptr;
}

std::shared_ptr<MainWindow> GtkWindows::main_window() {
  return current();
}

std::shared_ptr<GtkMainWindow> GtkWindows::current() const {
  // The lock guards only the pointer copy. Each caller then holds its own shared_ptr, so a window
  // replaced by set stays alive while it is in use.
  std::lock_guard lock(mutex_);
  return current_;
}

void GtkWindows::set(std::shared_ptr<GtkMainWindow> window) {
  std::lock_guard lock(mutex_);
  current_ = std::move(window);
}

}  // namespace orvanta::platform::linux_shell
