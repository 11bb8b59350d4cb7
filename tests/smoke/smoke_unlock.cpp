// The lock page in the real window: the app starts locked, a real pointer click (XTest) on the
// page's Unlock button posts /__unlock, the owner's authentication runs through PAM (under
// pam_wrapper) and shows the GTK password dialog, which says whose login password it wants.
// This program cancels it first (the lock page is back, "Not you? Sign out" still there), then
// clicks Unlock again, gives a wrong password (the same dialog asks again, saying so in words)
// and then the right one; the app unlocks and the window loads the main page. Screenshots of
// the screen with the dialog, with the wrong-password line and after the unlock are written
// next to the given path (NAME.png, NAME-retry.png and NAME-unlocked.png).
//
//   orvanta-smoke-unlock PASSWORD SCREENSHOT.png
//
// Exit 0 when the unlock went through; 1 on a failure or after 180 s; 77 without X11 or XTest.
#include <gtk/gtk.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "assets/app_config.h"
#include "base/log.h"
#include "device/enclave_keys.h"
#include "fakes/memory_key_store.h"
#include "fakes/skip.h"
#include "lib/app.h"
#include "base/data_dirs.h"
#include "base/runtime.h"
#include "lib/scheme.h"
#include "lib/setup.h"
#include "platform/linux/owner_auth_pam.h"
#include "platform/linux/password_dialog_gtk.h"
#include "platform/linux/shell.h"
#include "platform/linux/window_opener.h"
#include "smoke/smoke_window.h"

// Xlib last: it defines Status as a macro, which our Status must not meet.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace orvanta;
namespace shell = orvanta::platform::linux_shell;

constexpr unsigned kTimeoutSeconds = 180;
constexpr unsigned kTickMs = 200;

GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_named(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

bool screenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) return false;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

class UnlockSmoke {
 public:
  UnlockSmoke(shell::Shell& gtk, App& app, std::string password, std::string shot)
      : gtk_(gtk), app_(app), password_(std::move(password)), shot_(std::move(shot)) {}

  static gboolean tick(gpointer data) {
    static_cast<UnlockSmoke*>(data)->step();
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<UnlockSmoke*>(data);
    static constexpr const char* kWaitingFor[] = {"the lock page's Unlock button",
                                                  "the click on Unlock",
                                                  "the owner dialog",
                                                  "the lock page again",
                                                  "the retry's dialog",
                                                  "the unlock",
                                                  "the main page",
                                                  "nothing (the smoke was done)"};
    std::fprintf(stderr, "smoke: gave up after %u s waiting for %s\n", kTimeoutSeconds,
                 kWaitingFor[self->stage_]);
    self->gtk_.quit();
    return G_SOURCE_REMOVE;
  }
  bool passed() const { return passed_; }

 private:
  enum Stage {
    find_button = 0,
    clicking,
    wait_dialog,
    wait_lock_page,
    wait_retry,
    wait_unlock,
    wait_page,
    done
  };

  void step() {
    switch (stage_) {
      case find_button:
        ask_button_position();
        break;
      case clicking:
      case wait_lock_page:
        break;  // the script's answer moves on
      case wait_dialog:
        answer_dialog();
        break;
      case wait_retry:
        answer_retry();
        break;
      case wait_unlock:
        if (!app_.lock->locked.load()) stage_ = wait_page;
        break;
      case wait_page:
        check_page();
        break;
      case done:
        break;
    }
  }

  void fail(const std::string& why) {
    std::fprintf(stderr, "smoke: %s\n", why.c_str());
    gtk_.quit();
  }

  static std::string label_text(GtkWidget* dialog, const char* name) {
    GtkWidget* label = find_named(dialog, name);
    if (!label || !GTK_IS_LABEL(label) || !gtk_widget_get_visible(label)) return {};
    return gtk_label_get_text(GTK_LABEL(label));
  }

  void ask_button_position() {
    GtkWidget* window = smoke::find_toplevel(nullptr);
    WebKitWebView* web = window ? smoke::find_view(window) : nullptr;
    GtkWidget* view = web ? GTK_WIDGET(web) : nullptr;
    if (!view || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) return;
    view_ = view;
    stage_ = clicking;
    static const char* kScript =
        "(() => { const b = document.getElementById('go');"
        " if (!b || b.disabled) return ''; const r = b.getBoundingClientRect();"
        " return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2); })()";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kScript, -1, nullptr, nullptr,
                                        nullptr, &UnlockSmoke::on_position, this);
  }

  static void on_position(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<UnlockSmoke*>(data);
    const std::string text = smoke::evaluated_text(view, result);
    int x = 0, y = 0;
    if (std::sscanf(text.c_str(), "%d,%d", &x, &y) != 2) {
      self->stage_ = find_button;  // not the lock page yet
      return;
    }
    self->click(x, y);
  }

  void click(int x, int y) {
    GtkWidget* top = gtk_widget_get_toplevel(view_);
    int vx = 0, vy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view_, top, 0, 0, &vx, &vy);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, ox + vx + x, oy + vy + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    std::printf("smoke: clicked Unlock at %d,%d\n", ox + vx + x, oy + vy + y);
    stage_ = wait_dialog;
  }

  // The first time: the dialog's words are checked and it is cancelled. The second: a wrong
  // password.
  void answer_dialog() {
    GtkWidget* dialog = smoke::find_toplevel("orvanta-password-dialog");
    if (!dialog) return;
    // Let it draw once before the picture is taken.
    if (!drawn_) {
      drawn_ = true;
      return;
    }
    drawn_ = false;
    GtkWidget* entry = find_named(dialog, "orvanta-password-entry");
    if (!entry) return fail("the dialog has no entry");
    if (!cancelled_) {
      std::printf("smoke: password dialog shown\n");
      if (!screenshot(shot_)) std::fprintf(stderr, "smoke: no screenshot\n");
      const std::string user = shell::current_user_name();
      const std::string heading = label_text(dialog, "orvanta-password-heading");
      const std::string explanation = label_text(dialog, "orvanta-password-explanation");
      const std::string prompt = label_text(dialog, "orvanta-password-prompt");
      std::printf("smoke: the dialog says \"%s\" / \"%s\" / \"%s\"\n", heading.c_str(),
                  explanation.c_str(), prompt.c_str());
      if (heading != "Unlock Orvanta" ||
          explanation.find("log in to this computer") == std::string::npos ||
          explanation.find("\u201c" + user + "\u201d") == std::string::npos ||
          prompt != "Login password for " + user + ":") {
        return fail("the dialog doesn't say whose login password it wants");
      }
      cancelled_ = true;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      stage_ = wait_lock_page;
      check_lock_page();
      return;
    }
    dialog_ = dialog;
    gtk_entry_set_text(GTK_ENTRY(entry), "not-the-password");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    stage_ = wait_retry;
  }

  // After the cancel: the lock page is back with the reason and its way out.
  void check_lock_page() {
    static const char* kScript =
        "(() => { const go = document.getElementById('go'), out = document.getElementById('out');"
        " const msg = document.getElementById('msg').textContent;"
        " return go && !go.disabled && out && !out.hidden && out.offsetParent !== null ? msg : ''; "
        "})()";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), kScript, -1, nullptr, nullptr,
                                        nullptr, &UnlockSmoke::on_lock_page, this);
  }

  static void on_lock_page(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<UnlockSmoke*>(data);
    const std::string text = smoke::evaluated_text(view, result);
    if (text != "Unlock was cancelled") {
      g_timeout_add(
          kTickMs,
          [](gpointer d) noexcept -> gboolean {
            static_cast<UnlockSmoke*>(d)->check_lock_page();
            return G_SOURCE_REMOVE;
          },
          self);
      return;
    }
    std::printf("smoke: cancelled; the lock page says \"%s\" and offers Not you? Sign out\n",
                text.c_str());
    self->stage_ = find_button;
  }

  // The wrong password: the same dialog asks again and says why.
  void answer_retry() {
    GtkWidget* dialog = smoke::find_toplevel("orvanta-password-dialog");
    if (!dialog) return;
    if (dialog != dialog_) return fail("a wrong password closed the dialog");
    const std::string problem = label_text(dialog, "orvanta-password-problem");
    GtkWidget* entry = find_named(dialog, "orvanta-password-entry");
    if (problem.empty() || !entry || !gtk_widget_get_sensitive(entry)) return;
    if (!drawn_) {
      drawn_ = true;
      return;
    }
    std::printf("smoke: a wrong password; the same dialog says \"%s\"\n", problem.c_str());
    if (problem != shell::kWrongPassword) return fail("the wrong password isn't said in words");
    const std::string retry =
        shot_.substr(0, shot_.size() - std::string(".png").size()) + "-retry.png";
    screenshot(retry);
    gtk_entry_set_text(GTK_ENTRY(entry), password_.c_str());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    stage_ = wait_unlock;
  }

  void check_page() {
    if (!view_ || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_))) return;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view_));
    if (!uri || std::string(uri) != "orvanta://localhost/" || !title ||
        std::string(title).find("locked") != std::string::npos) {
      return;
    }
    if (++settled_ < 3) return;  // a few ticks for the main page to draw
    std::printf("smoke: unlocked; the window shows \"%s\"\n", title);
    const std::string after =
        shot_.substr(0, shot_.size() - std::string(".png").size()) + "-unlocked.png";
    screenshot(after);
    passed_ = true;
    stage_ = done;
    gtk_.quit();
  }

  shell::Shell& gtk_;
  App& app_;
  std::string password_;
  std::string shot_;
  GtkWidget* view_ = nullptr;
  GtkWidget* dialog_ = nullptr;  // the dialog the wrong password went to
  int stage_ = find_button;
  bool drawn_ = false;
  bool cancelled_ = false;
  int settled_ = 0;
  bool passed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvanta-smoke-unlock PASSWORD SCREENSHOT.png\n");
    return 2;
  }
  // pam_wrapper is preloaded into this process only: the web view's helpers (the sandbox, the
  // D-Bus proxy, the web processes) must start without it.
  unsetenv("LD_PRELOAD");
  log::install_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto gtk = shell::Shell::create();
  if (!gtk) {
    std::fprintf(stderr, "smoke: %s\n", gtk.error().c_str());
    return 1;
  }
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return orvanta::testing::missing_tool("an X11 display");
  int a = 0, b = 0, c = 0, d = 0;
  if (!XTestQueryExtension(gdk_x11_display_get_xdisplay(gdk_display_get_default()), &a, &b, &c,
                           &d)) {
    return orvanta::testing::missing_tool("the X server's XTest extension");
  }

  gchar* made = g_dir_make_tmp("orvanta-unlock-XXXXXX", nullptr);
  if (!made) return 1;
  const std::string home = made;
  g_free(made);
  const EnvLookup env = [&home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };

  bool passed = false;
  {
    testing::MemoryKeyStores key_stores;
    shell::GtkPasswordConversation conversation((*gtk)->main_thread());
    shell::PamOwnerAuth owner_auth(conversation);
    EnclavePlatform enclave(owner_auth, key_stores);
    shell::WindowOpener adapter(**gtk);
    Runtime runtime(2, 2);
    App app;
    app.platform.windows = &(*gtk)->windows();
    app.platform.shell = &adapter;
    app.platform.key_stores = &key_stores;
    app.platform.owner_auth = &owner_auth;
    app.runtime = &runtime;
    app.upstream.base = *parse_url("https://files.orvanta.test");  // no client: nothing leaves
    app.config = std::make_shared<const AppConfig>(make_app_config().value());
    (*gtk)->set_request_handler([&app](Request request, std::function<void(Reply)> done) {
      if (request.path == "/__unlock") {
        done = [done = std::move(done)](Reply reply) {
          std::printf("smoke: /__unlock answered %d %s\n", reply.status, reply.body.c_str());
          done(std::move(reply));
        };
      }
      handle_scheme_request(app, std::move(request), std::move(done));
    });
    app.lock->locked = true;  // as when a saved sign-in waits
    const auto dirs = app_dirs(env);
    if (!dirs || !setup_app(app, SetupInputs{*dirs, app.config->version, "", "Test Mac"})) {
      std::fprintf(stderr, "smoke: setup failed\n");
      return 1;
    }
    UnlockSmoke smoke(**gtk, app, argv[1], argv[2]);
    g_timeout_add(kTickMs, &UnlockSmoke::tick, &smoke);
    g_timeout_add_seconds(kTimeoutSeconds, &UnlockSmoke::on_timeout, &smoke);
    (*gtk)->run();
    passed = smoke.passed();
    runtime.stop();
    gtk->reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  std::printf("smoke: %s\n", passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}
