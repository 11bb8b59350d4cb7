// The main window as the engine sees it (platform::MainWindow), and the registry that hands it
// out (platform::Windows). Both are callable from any thread: window calls run on the main
// thread, inline when the caller is already there.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/main_thread.h"
#include "platform/window.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orvanta::platform::linux_shell {

class GtkMainWindow final : public MainWindow {
 public:
  // The widgets stay owned by GTK; forget() is called when they are destroyed.
  GtkMainWindow(std::shared_ptr<MainThread> main, GtkWidget* window, WebKitWebView* view);

  // Whether the window is the active toplevel; nothing once it is gone or the loop has ended.
  std::optional<bool> has_focus() override;
  // Loads url in the web view; an error once the window is gone or the loop has ended.
  Status load(const std::string& url) override;
  // Runs the script in the page's main world, not awaited; an error once the window is gone.
  Status evaluate_script(const std::string& script) override;

  // Main thread: the widgets were destroyed; later calls fail.
  void forget();

 private:
  std::shared_ptr<MainThread> main_;
  GtkWidget* window_;    // main thread only
  WebKitWebView* view_;  // main thread only
};

class GtkWindows final : public Windows {
 public:
  std::shared_ptr<MainWindow> main_window() override;
  std::shared_ptr<GtkMainWindow> current() const;
  void set(std::shared_ptr<GtkMainWindow> window);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<GtkMainWindow> current_;
};

}  // namespace orvanta::platform::linux_shell
