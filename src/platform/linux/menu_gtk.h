// The app menu on GTK 3: a GtkMenuBar made from a GMenu model, a GSimpleActionGroup ("menu.")
// on the window, and the accelerators of the own items in a GtkAccelGroup of the window, so
// they act wherever the focus is. The edit items run WebKit's editing commands; their keys
// (Ctrl+C/V/X/A/Z) stay unbound, so the page and its text fields keep them. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orvanta::platform::linux_shell {

// "CmdOrCtrl+Shift+L" as GTK writes it, "<Primary><Shift>l"; empty for an empty text.
std::string gtk_accelerator(std::string_view accelerator);

class GtkAppMenu {
 public:
  // own: an own item was chosen (its id). quit: the Quit item.
  GtkAppMenu(const MenuBar& menu, GtkWidget* window, WebKitWebView* view,
             std::function<void(const std::string&)> own, std::function<void()> quit);
  ~GtkAppMenu();
  GtkAppMenu(const GtkAppMenu&) = delete;
  GtkAppMenu& operator=(const GtkAppMenu&) = delete;

  GtkWidget* bar() const;
  // The widgets were destroyed: the items do nothing any more.
  void forget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::linux_shell
