// What the setup step asks of the desktop shell: the main window with its handlers and the app
// menu. Called on the main thread during start-up; the handlers are called on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvanta::platform {

// The platform's own menu items: they act natively and never reach the menu-event handler.
enum class StandardItem {
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  toggle_full_screen,
  minimize,
  zoom,
};

struct MenuItem {
  enum class Kind { own, standard, separator };
  Kind kind = Kind::separator;
  std::string id;           // own items: the id handed to the menu-event handler
  std::string title;        // own items; the shell names the standard ones
  std::string accelerator;  // e.g. "CmdOrCtrl+Shift+L"; empty for none
  StandardItem standard = StandardItem::quit;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

using MenuBar = std::vector<Submenu>;

// A download the web view started by itself: written to `part`, then named `name` in `folder`.
struct WebDownload {
  std::filesystem::path part;
  std::filesystem::path folder;
  std::string name;
};

// What the page's file input asks its chooser for.
struct FileChoice {
  bool multiple = false;  // several files (or folders), else one
  bool folder = false;    // folders, each walked as a dropped folder is, else files
};

struct MainWindowSpec {
  // The first page, e.g. orvanta://localhost/.
  std::string url;
  // Decides each navigation of the web view: true lets it proceed. redirect: the navigation is
  // a server redirect. Unset, only the app scheme and about:, blob: and data: URLs may load.
  // file: URLs never load, whatever this says.
  std::function<bool(const std::string& url, bool redirect)> navigation_policy;
  // For a download the web view starts by itself: given the file name the web view suggests,
  // where to write it, or nothing to refuse. Unset, refused. An existing file at `part` is
  // never replaced: such a download fails.
  std::function<std::optional<WebDownload>(const std::string& suggested_name)> download_destination;
  // After such a download ended, with whether the web view wrote it whole. The shell has
  // already removed `part` after a failure.
  std::function<void(const WebDownload& download, bool ok)> download_finished;
  // The menu bar above the web view (none when empty) and the handler of its own items.
  MenuBar menu;
  std::function<void(const std::string& id)> menu_event;
  // Test programs only: answers the page's file chooser in place of the desktop's dialog, with
  // the absolute paths chosen, or nothing for a cancel. Unset (the product), the desktop's own
  // file chooser asks the person.
  std::function<std::optional<std::vector<std::string>>(const FileChoice& ask)> choose_files;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the main window (label "main", title "Orvanta") with its menu. An error fails
  // start-up.
  virtual Status open_main_window(MainWindowSpec spec) = 0;
};

}  // namespace orvanta::platform
