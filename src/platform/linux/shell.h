// The desktop shell on GTK 3 and WebKitGTK: the main loop, the main-thread dispatcher, the web
// context with the app scheme, and the main window. The executable makes one Shell on its
// first thread, which becomes the main thread, and ends in run().
//
// Threads: create, create_main_window, close_main_window, run and the destructor on the main
// thread; main_thread, windows, drag_source, set_request_handler, quit and last_drop from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/drag_source.h"
#include "platform/linux/scheme_adapter.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace orvanta::platform::linux_shell {

// The first page, the navigation and download handlers and the menu (see platform/shell.h).
using MainWindowOptions = platform::MainWindowSpec;

class Shell {
 public:
  // Starts GTK and sets up the web context (ephemeral, sandboxed, the app scheme registered
  // as secure and CORS-enabled). Fails when GTK cannot reach a display.
  static Result<std::unique_ptr<Shell>> create();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  std::shared_ptr<MainThread> main_thread() const;
  Windows& windows();

  // Handles every request of the app scheme; see SchemeHandler for its threads. It may be
  // called until the Shell is destroyed.
  void set_request_handler(SchemeHandler handler);

  // Builds and shows the main window (label "main", title "Orvanta", 1280 x 820 or the
  // monitor's work area where that is smaller, at least 900 x 600) with its menu bar and loads
  // options.url. Once. Main-frame data: and blob: documents never replace the page (downloads
  // and frames of them still work).
  Status create_main_window(MainWindowOptions options);
  // Destroys the main window; the loop keeps running. windows() then has none.
  void close_main_window();

  // Runs the main loop until quit(), SIGTERM or the person closes the main window; then
  // destroys the window and closes the dispatcher (later posts are refused).
  void run();
  // Ends run(); before run() starts, it ends it at once.
  void quit();

  // The files of the latest drop on the web view, read from the drag's URI list. WebKitGTK
  // 2.50 on GTK 3 shows the page a file dropped from outside as a link (types text/uri-list
  // and text/html, no File objects, an empty URI list), so only this record knows the files.
  DragSource& drag_source();
  DropRecord last_drop() const;

 private:
  Shell();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::linux_shell
