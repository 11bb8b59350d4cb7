/*
 * Builds the GTK menu from a MenuBar description: each item becomes an Entry in a deque, a
 * GSimpleAction in the "menu" group, a GMenuItem naming "menu.<action>", and an accelerator
 * closure when bound. Menu activation and accelerators both reach Impl::run with the Entry's
 * address as user data. run sends own items to the own callback, Quit to quit, edit items to
 * WebKit editing commands and the rest to GtkWindow calls. gtk_accelerator turns the app's
 * "Ctrl+Shift+X" style into GTK's syntax, and forget clears the widget pointers so that later
 * window actions do nothing.
 */
#include "platform/linux/menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>

#include "base/guarded.h"
#include "base/text.h"
#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

// This is the action group's prefix; each detailed action name in the model must start with it, as
// "menu.quit" does.
constexpr const char* kGroup = "menu";

struct StandardLook {
  StandardItem item;
  const char* action;
  const char* title;
  const char* accelerator;  // shown
  bool bound;               // bound by us; the others are the web view's own keys
};

// Standard items' action names, titles and key texts. Only quit, close-window and
// toggle-full-screen get their keys connected; the others only show theirs.
constexpr StandardLook kStandard[] = {
    {StandardItem::quit, "quit", "Quit", "<Primary>q", true},
    {StandardItem::close_window, "close-window", "Close Window", "<Primary>w", true},
    {StandardItem::undo, "undo", "Undo", "<Primary>z", false},
    {StandardItem::redo, "redo", "Redo", "<Primary><Shift>z", false},
    {StandardItem::cut, "cut", "Cut", "<Primary>x", false},
    {StandardItem::copy, "copy", "Copy", "<Primary>c", false},
    {StandardItem::paste, "paste", "Paste", "<Primary>v", false},
    {StandardItem::select_all, "select-all", "Select All", "<Primary>a", false},
    {StandardItem::toggle_full_screen, "toggle-full-screen", "Toggle Full Screen", "F11", true},
    {StandardItem::minimize, "minimize", "Minimize", "", false},
    {StandardItem::zoom, "zoom", "Maximize", "", false},
};

const StandardLook& look_of(StandardItem item) {
  for (const StandardLook& look : kStandard) {
    if (look.item == item) return look;
  }
  return kStandard[0];
}

// Maps the edit items to WebKit editing commands. Every other item gets nullptr, and run then
// handles it as a window action.
const char* editing_command(StandardItem item) {
  switch (item) {
    case StandardItem::undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardItem::redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case StandardItem::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case StandardItem::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case StandardItem::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardItem::select_all:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

}  // namespace

// The last '+'-separated part is the key and every earlier part is a modifier; unknown modifiers
// are dropped. "CmdOrCtrl+Shift+L" gives the parts "cmdorctrl" and "shift", then the key "L",
// lowered: "<Primary><Shift>l".
std::string gtk_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return {};
  std::string out;
  std::string_view rest = accelerator;
  for (;;) {
    const auto plus = rest.find('+');
    // The loop stops when no '+' is left, or when the '+' is the last character. So "Ctrl++" ends
    // with rest "+" as the key, giving "<Primary>+".
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    const std::string part = ascii_lower(rest.substr(0, plus));
    if (part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control") {
      out += "<Primary>";
    } else if (part == "shift") {
      out += "<Shift>";
    } else if (part == "alt" || part == "option") {
      out += "<Alt>";
    }
    rest.remove_prefix(plus + 1);
  }
  // A one-character key is lowered to match GTK's key names; longer names such as "F11" pass
  // unchanged.
  out += rest.size() == 1 ? ascii_lower(rest) : std::string(rest);
  return out;
}

struct GtkAppMenu::Impl {
  // What an action or accelerator does; addresses stay put in the deque.
  struct Entry {
    Impl* owner = nullptr;
    MenuItem item;
    std::string action;
  };

  GtkWidget* window = nullptr;  // main thread; null once destroyed
  WebKitWebView* view = nullptr;
  std::function<void(const std::string&)> own;
  std::function<void()> quit;
  // The addresses matter because each Entry's address is stored as user data in an action's signal
  // and an accel closure.
  std::deque<Entry> entries;
  GObjectPtr<GSimpleActionGroup> group{g_simple_action_group_new()};
  GObjectPtr<GtkAccelGroup> accels{gtk_accel_group_new()};
  GObjectPtr<GMenu> model{g_menu_new()};
  // The menu bar widget, created last in the constructor from the finished model.
  GtkWidget* bar = nullptr;

  void run(const Entry& entry) {
    // Own items and Quit don't touch the widgets, so they still work after forget; every branch
    // below needs the window.
    if (entry.item.kind == MenuItem::Kind::own) {
      if (own) own(entry.item.id);
      return;
    }
    if (entry.item.standard == StandardItem::quit) {
      if (quit) quit();
      return;
    }
    if (!window) return;
    if (const char* command = editing_command(entry.item.standard)) {
      webkit_web_view_execute_editing_command(view, command);
      return;
    }
    GtkWindow* w = GTK_WINDOW(window);
    switch (entry.item.standard) {
      case StandardItem::close_window:
        gtk_window_close(w);
        break;
      case StandardItem::minimize:
        gtk_window_iconify(w);
        break;
      case StandardItem::zoom:
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
        break;
      case StandardItem::toggle_full_screen: {
        GdkWindow* gdk = gtk_widget_get_window(window);
        // The full-screen state is read from the GdkWindow, which is null before the window is
        // realized; in that case the item enters full screen.
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(w);
        } else {
          gtk_window_fullscreen(w);
        }
        break;
      }
      default:
        break;
    }
  }

  static void on_activate(GSimpleAction*, GVariant*, gpointer data) noexcept {
    auto* entry = static_cast<Entry*>(data);
    guarded("menu item", [&] { entry->owner->run(*entry); });
  }

  static gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                           gpointer data) noexcept {
    auto* entry = static_cast<Entry*>(data);
    guarded("menu accelerator", [&] { entry->owner->run(*entry); });
    // Returning TRUE marks the key press as handled, so it goes no further.
    return TRUE;
  }

  // Adds the item's action, and its accelerator when bound; returns the model item's parts.
  void add(GMenu* section, const MenuItem& item) {
    Entry& entry = entries.emplace_back();
    entry.owner = this;
    entry.item = item;
    std::string title = item.title;
    std::string accelerator;
    // Own items always bind their accelerator; standard items take bound from the table.
    bool bound = true;
    if (item.kind == MenuItem::Kind::own) {
      entry.action = "own-" + item.id;
      accelerator = gtk_accelerator(item.accelerator);
    } else {
      const StandardLook& look = look_of(item.standard);
      entry.action = look.action;
      title = look.title;
      accelerator = look.accelerator;
      bound = look.bound;
    }
    // The local reference is dropped at scope end, while the action map keeps its own after
    // add_action.
    GObjectPtr<GSimpleAction> action(g_simple_action_new(entry.action.c_str(), nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(&Impl::on_activate), &entry);
    g_action_map_add_action(G_ACTION_MAP(group.get()), G_ACTION(action.get()));

    const std::string detailed = std::string(kGroup) + "." + entry.action;
    GObjectPtr<GMenuItem> model_item(g_menu_item_new(title.c_str(), detailed.c_str()));
    if (!accelerator.empty()) {
      // The "accel" attribute only shows the key beside the title; the working binding is the
      // accel group connection below.
      g_menu_item_set_attribute(model_item.get(), "accel", "s", accelerator.c_str());
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
      // gtk_accelerator_parse leaves key at 0 for text it can't read, and such an item gets no
      // binding.
      if (bound && key != 0) {
        // The destroy notify is null because the Entry belongs to Impl's deque, not to the
        // closure.
        GClosure* closure = g_cclosure_new(G_CALLBACK(&Impl::on_accel), &entry, nullptr);
        gtk_accel_group_connect(accels.get(), key, mods, GTK_ACCEL_VISIBLE, closure);
      }
    }
    g_menu_append_item(section, model_item.get());
  }
};

GtkAppMenu::GtkAppMenu(const MenuBar& menu, GtkWidget* window, WebKitWebView* view,
                       std::function<void(const std::string&)> own, std::function<void()> quit)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.window = window;
  impl.view = view;
  impl.own = std::move(own);
  impl.quit = std::move(quit);
  for (const Submenu& submenu : menu) {
    GObjectPtr<GMenu> items(g_menu_new());
    GObjectPtr<GMenu> section(g_menu_new());
    // Appends the current section only when it has items, then starts a fresh one. Leading,
    // trailing or doubled separators therefore leave no empty sections.
    const auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section.reset(g_menu_new());
    };
    for (const MenuItem& item : submenu.items) {
      if (item.kind == MenuItem::Kind::separator) {
        close_section();
      } else {
        impl.add(section.get(), item);
      }
    }
    // Closes the last section, which has no separator after it.
    close_section();
    g_menu_append_submenu(impl.model.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
  }
  // Attaching the group under the "menu" prefix is what resolves the model's "menu.*" names for
  // the bar built from it.
  gtk_widget_insert_action_group(window, kGroup, G_ACTION_GROUP(impl.group.get()));
  gtk_window_add_accel_group(GTK_WINDOW(window), impl.accels.get());
  impl.bar = gtk_menu_bar_new_from_model(G_MENU_MODEL(impl.model.get()));
}

GtkAppMenu::~GtkAppMenu() = default;

GtkWidget* GtkAppMenu::bar() const {
  return impl_->bar;
}

// The callbacks stay connected; run sees the null window and returns early.
void GtkAppMenu::forget() {
  impl_->window = nullptr;
  impl_->view = nullptr;
}

}  // namespace orvanta::platform::linux_shell
