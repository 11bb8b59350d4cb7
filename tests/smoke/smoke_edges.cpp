// Smoke test of the window's edges on the real window, with the product's navigation policy,
// web-view download rule, menu and content security policy: an https link reaches the opener
// and the page stays; file: and ftp: links do not move it; a javascript: link does not run; a
// top-level data: document does not replace the page, while a blob: frame still loads; an
// <a download> of a blob lands as "report (2).pdf" beside two taken names; the menu's Ctrl+F,
// Ctrl+U (the file chooser opens, so the click counts as the person's) and Ctrl+Shift+L act,
// and Ctrl+C in a text field still copies. Keys go through the X server's test extension on a
// display of its own. Exit code 0 on success, 77 without an X11 display, 1 otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "assets/pages.h"
#include "base/log.h"
#include "base/replies.h"
#include "base/text.h"
#include "download/web_download.h"
#include "fakes/skip.h"
#include "local/navigation.h"
#include "base/app_lock.h"
#include "menu/menu.h"
#include "platform/linux/shell.h"
#include "smoke_start.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with ordinary names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace orvanta;
using platform::linux_shell::Shell;
namespace fs = std::filesystem;

// One timer covers the whole run of steps, not each step; when it fires, on_timeout prints the
// step still awaited and quits with the smoke not passed, so the exit code is 1.
constexpr unsigned kTimeoutSeconds = 180;
// The exact bytes the landed download must hold; the downloaded step reads the whole file back and
// compares it with this string.
constexpr const char* kPdf = "%PDF-1.4 edges smoke\n";

// Declared ahead because SmokeOpener keeps a reference to the smoke and calls it from open_uri,
// defined after the class.
class EdgesSmoke;

// The opener: records what it is handed and tells the smoke.
class SmokeOpener final : public platform::Opener {
 public:
  explicit SmokeOpener(EdgesSmoke& smoke) : smoke_(smoke) {}
  // Opening a file with its default app is refused outright in this smoke; only URIs are recorded.
  Status open_with_default_app(const fs::path&) override { return fail("not here"); }
  Status open_uri(const std::string& uri) override;

 private:
  EdgesSmoke& smoke_;
};

// Runs the steps as a chain on the main thread: each step names the event it waits for in expect_
// and starts the action that should cause it, and on_event checks that event's data, reports, and
// starts the next step. Events come from the page's POSTs, the navigation policy, the opener,
// WebKit's load failures, the clipboard and the file chooser.
class EdgesSmoke {
 public:
  EdgesSmoke(Shell& shell, std::string page, fs::path home)
      : shell_(shell), page_(std::move(page)), home_(std::move(home)) {}

  // The lock that the menu's Ctrl+Shift+L item acts on, through the MenuContext built in main; the
  // last step reads locked from it.
  Lock lock{0};
  // Handed to the menu handler with the lock; main fills in its windows before the window is made.
  Platform platform;
  SmokeOpener opener{*this};

  void handle(Request request, std::function<void(Reply)> complete) {
    if (request.method == "GET" && request.path == "/") {
      // A fresh nonce on each load of the page, put both on every script tag and in the policy
      // header, so only the page's own tags run under the content security policy.
      const std::string nonce = *new_script_nonce();
      std::string page = page_;
      const std::string tag = "<script nonce=\"" + nonce + "\">";
      // Each pass rewrites the first plain "<script>" (8 characters) as "<script nonce=...>",
      // which no longer matches, so searching again from the start ends once every tag is
      // rewritten.
      for (auto at = page.find("<script>"); at != std::string::npos; at = page.find("<script>")) {
        page.replace(at, 8, tag);
      }
      complete(Reply{200,
                     {{"content-type", "text/html; charset=utf-8"},
                      {"content-security-policy", content_security_policy(nonce)}},
                     page});
    } else if (request.path == "/locked") {
      complete(Reply{200, {{"content-type", "text/html; charset=utf-8"}}, "<p>locked</p>"});
      // Reply first, then tell the steps; the final step waits for this hit to know the window
      // went to /locked.
      event("locked", nlohmann::json::object());
    } else if (request.path == "/__js-ran") {
      // The page hits this path only if a javascript: link ran, so any hit marks js_ran_.
      complete(empty_response(204));
      event("js-ran", nlohmann::json::object());
    } else if (request.method == "POST" && request.path == "/__event") {
      complete(empty_response(204));
      const nlohmann::json data = body_json(request.body.view());
      // The event's name comes from the body's "name" field, and the whole body goes along as its
      // data.
      event(data.value("name", std::string()), data);
    } else {
      complete(text_response(404, "not found"));
    }
  }

  // Any thread: on to the main thread, where the steps run.
  void event(std::string name, nlohmann::json data) {
    shell_.main_thread()->post(
        [this, name = std::move(name), data = std::move(data)] { on_event(name, data); });
  }

  // The product's navigation policy, watched.
  bool navigate(const std::string& url, bool redirect) {
    const bool allow = navigate_or_open(&opener, url, base_, redirect);
    event("navigation", {{"url", url}, {"allow", allow}});
    return allow;
  }

  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<EdgesSmoke*>(data);
    std::printf("smoke: no outcome after %u s (waiting for %s)\n", kTimeoutSeconds,
                self->expect_.c_str());
    self->shell_.quit();
    return G_SOURCE_REMOVE;
  }

  bool passed() const { return passed_; }
  const fs::path& downloads() const { return downloads_dir_; }
  void set_downloads(fs::path dir) { downloads_dir_ = std::move(dir); }

  // Main thread: the page asked for its file chooser.
  void chooser_opened() { on_event("file-chooser", nlohmann::json::object()); }

  // Main thread, once the window exists.
  void attach() {
    // Must run after create_main_window; without a view no signals are hooked, and the steps stall
    // until the timeout.
    window_ = find_main_window();
    view_ = window_ ? find_view(window_) : nullptr;
    if (!view_) return;
    // The page's console (policy reports among it) goes into the test's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
    // Load failures are how the refused data: and blob: top-level documents are seen.
    g_signal_connect(view_, "load-failed", G_CALLBACK(&EdgesSmoke::on_load_failed), this);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Every change of clipboard owner is read back as text, so the Ctrl+C step sees what was
    // copied.
    g_signal_connect(clipboard, "owner-change", G_CALLBACK(&EdgesSmoke::on_owner_change), this);
  }

 private:
  // Scans all top-level windows and keeps the last one whose role is "main"; it returns null when
  // none has it.
  static GtkWidget* find_main_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
      if (role && std::string(role) == "main") found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
  }

  // Depth-first through containers, returning the first web view found, or null.
  static WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = find_view(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    static_cast<EdgesSmoke*>(data)->on_event(
        "load-failed", {{"url", uri ? uri : ""}, {"error", error ? error->message : ""}});
    // Returning FALSE lets other handlers of load-failed still run.
    return FALSE;
  }

  static void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer self) {
          static_cast<EdgesSmoke*>(self)->on_event("clipboard", {{"text", text ? text : ""}});
        },
        data);
  }

  // Fire and forget: the result is dropped, and the page answers through its own events.
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Presses the keys (modifiers first) and lets them go, over the web view.
  void keys(std::vector<KeySym> syms) {
    // The pointer is moved 200 by 300 pixels into the view so the faked keys land over it.
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &x, &y);
    XTestFakeMotionEvent(display, -1, x + 200, y + 300, CurrentTime);
    // Presses in the given order and releases in reverse: for Ctrl+Shift+L that is Control, Shift,
    // l down, then l, Shift, Control up.
    for (KeySym s : syms)
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, s), True, CurrentTime);
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) {
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
    }
    // Sends the queued fake events to the server now rather than when the buffer next fills.
    XFlush(display);
  }

  void report(const char* what, bool ok) {
    std::printf("smoke: %-44s %s\n", what, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    // One failed check fails the run, but the steps go on so every check is printed.
    if (!ok) failed_ = true;
  }

  void expect(std::string name, std::function<void()> start) {
    // Set before the action starts, so the event it causes is matched against the new name.
    expect_ = std::move(name);
    start();
  }

  void finish() {
    passed_ = !failed_;
    std::printf("smoke: %s\n", passed_ ? "passed" : "FAILED");
    std::fflush(stdout);
    shell_.quit();
  }

  void on_event(const std::string& name, const nlohmann::json& data) {
    if (name == "js-ran") js_ran_ = true;
    if (name == "navigation") navigations_.push_back(data.value("url", std::string()));
    if (name == "load-failed") failed_loads_.push_back(data.value("url", std::string()));
    if (name == "open") opened_.push_back(data.value("url", std::string()));
    // Keeps the policy's latest answer for any data: URL, read when that document's load fails.
    if (name == "navigation" && data.value("url", std::string()).starts_with("data:")) {
      data_allowed_ = data.value("allow", false);
    }
    // A data: or blob: document refused fails to load; that ends its step.
    const std::string failed = name == "load-failed" ? data.value("url", std::string()) : "";
    // The data: and blob: steps end on a load failure rather than on an event named like them, so
    // they are tested before the name filter below.
    if (expect_ == "data-refused" && failed.starts_with("data:")) {
      // Passes only if the policy had allowed the data: URL, so the refusal seen comes from the
      // failed load and not from the policy.
      report("top-level data: document refused", data_allowed_);
      return expect("blob-refused", [this] { run_script("edges.replaceWithBlob()"); });
    }
    if (expect_ == "blob-refused" && failed.starts_with("blob:")) return step_state();
    // Everything else not named expect_ is dropped here, after the records above were kept.
    if (name != expect_) return;
    const std::string url = data.value("url", std::string());

    if (name == "ready") {
      gtk_widget_grab_focus(GTK_WIDGET(view_));
      return expect("open", [this] { run_script("edges.click('web')"); });
    }
    // Only an https open moves on; other opens are recorded and wait.
    if (name == "open" && url.starts_with("https:")) {
      report("https link reaches the opener", url == "https://example.org/page?q=1");
      // Both links go in one script; only the ftp one is expected to come back as a navigation,
      // and the file: one is checked at the state step.
      return expect("navigation", [this] { run_script("edges.click('file');edges.click('ftp')"); });
    }
    if (name == "navigation" && url == "ftp://example.org/first") {
      report("ftp link refused", !data.value("allow", true));
      return expect("navigation", [this] { run_script("edges.click('js');edges.click('ftp2')"); });
    }
    // The second ftp link comes after the javascript: click, so its navigation shows the script
    // has passed that click before the data: step starts.
    if (name == "navigation" && url == "ftp://example.org/after-js") {
      return expect("data-refused", [this] { run_script("edges.replaceWithData()"); });
    }
    if (name == "state") {
      report("page stayed where it was",
             data.value("href", std::string()) == "orvanta://localhost/" &&
                 data.value("marker", std::string()) == "original page");
      // No file: URL may appear among the navigations the policy was asked about.
      report("file: link never asked about or loaded",
             std::find_if(navigations_.begin(), navigations_.end(), [](const std::string& u) {
               return u.starts_with("file:");
             }) == navigations_.end());
      // Both signals must be absent: the page's own jsran field and a hit on /__js-ran.
      report("javascript: link did not run", data["jsran"].is_null() && !js_ran_);
      report("opener got nothing but the https link",
             opened_ == std::vector<std::string>{"https://example.org/page?q=1"});
      return expect("frame", [this] { run_script("edges.frame()"); });
    }
    if (name == "frame") {
      // The frame's document is an opaque origin's, so only its load is seen.
      const bool loaded =
          url.starts_with("blob:") &&
          std::find(failed_loads_.begin(), failed_loads_.end(), url) == failed_loads_.end() &&
          std::find(navigations_.begin(), navigations_.end(), url) != navigations_.end();
      report("blob: frame still loads", loaded);
      return expect("downloaded", [this] { run_script("edges.download()"); });
    }
    if (name == "downloaded") {
      // main made report.pdf and report (1).pdf beforehand, so the next free name is report
      // (2).pdf.
      const fs::path want = downloads_dir_ / "report (2).pdf";
      std::ifstream in(want, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      report("<a download> blob landed as report (2).pdf", url == want.string() && bytes == kPdf);
      return expect("find-selected", [this] { keys({XK_Control_L, XK_f}); });
    }
    if (name == "find-selected") {
      // The search field gs-q must be focused with its selection running from 0 to 7.
      report("Ctrl+F focuses the search and selects it",
             data.value("active", std::string()) == "gs-q" && data.value("start", -1) == 0 &&
                 data.value("end", -1) == 7);
      return expect("field-selected", [this] { run_script("edges.selectField()"); });
    }
    if (name == "field-selected") {
      return expect("clipboard", [this] { keys({XK_Control_L, XK_c}); });
    }
    if (name == "clipboard") {
      // Owner changes from earlier copies arrive too; only the text the field held ends this step.
      if (data.value("text", std::string()) != "copy me") return;  // an earlier owner
      report("Ctrl+C in a text field still copies", true);
      return expect("file-chooser", [this] { keys({XK_Control_L, XK_u}); });
    }
    if (name == "file-chooser") {
      // Reaching this step means the shell's choose_files ran, which happens only if the keypress
      // counted as the person's.
      report("Ctrl+U opens the file chooser", true);
      return expect("locked", [this] { keys({XK_Control_L, XK_Shift_L, XK_l}); });
    }
    if (name == "locked") {
      // Passes when the lock's flag is set by the time /locked was served.
      report("Ctrl+Shift+L locks and shows /locked", lock.locked.load());
      return finish();
    }
  }

  void step_state() {
    report("top-level blob: document refused", true);
    expect("state", [this] { run_script("edges.state()"); });
  }

 public:
  // An empty path when nothing landed, which then fails the path comparison in the downloaded
  // step.
  void downloaded(const std::optional<fs::path>& landed) {
    on_event("downloaded", {{"url", landed ? landed->string() : std::string()}});
  }
  // Posted through event, like the page's own events, before the steps see it.
  void opened(const std::string& uri) { event("open", {{"url", uri}}); }

 private:
  Shell& shell_;
  const std::string page_;
  const fs::path home_;
  const Url base_ = *parse_url("https://files.example.com");
  fs::path downloads_dir_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The first step waits for the page's "ready" event.
  std::string expect_ = "ready";
  std::vector<std::string> navigations_;
  std::vector<std::string> failed_loads_;
  std::vector<std::string> opened_;
  bool data_allowed_ = false;
  bool js_ran_ = false;
  bool failed_ = false;
  bool passed_ = false;
};

Status SmokeOpener::open_uri(const std::string& uri) {
  smoke_.opened(uri);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Exits 1 when the start fails.
  std::optional<smoke::Start> start =
      smoke::start(argc, argv, ORVANTA_EDGES_PAGE, "orvanta-edges-XXXXXX");
  if (!start) return 1;
  auto& shell = start->shell;
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    // Ends with the missing-tool exit code, so the run counts as skipped, not failed.
    return orvanta::testing::missing_tool("an X11 display");
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(gdk_x11_display_get_xdisplay(gdk_display_get_default()), &event_base,
                           &error_base, &major, &minor)) {
    return orvanta::testing::missing_tool("the X server's XTest extension");
  }

  // Everything lives under the start's temporary folder: a home with Downloads and a separate
  // staging folder.
  const fs::path home = start->folder.path() / "home";
  const fs::path downloads = home / "Downloads";
  const fs::path staging = start->folder.path() / "cache/downloads.noindex";
  fs::create_directories(downloads);
  fs::create_directories(staging);
  // Two taken names, so the suggested report.pdf must land under its third free name.
  std::ofstream(downloads / "report.pdf") << "taken\n";
  std::ofstream(downloads / "report (1).pdf") << "taken\n";

  bool passed = false;
  {
    // Lives in this block, with web_downloads, so both outlast shell.reset at its end.
    EdgesSmoke smoke(*shell, start->page, home);
    smoke.set_downloads(downloads);
    smoke.platform.windows = &shell->windows();
    const std::string home_text = home.string();
    // Its environment lookup answers only HOME, so the destination lands in the temporary home's
    // Downloads.
    const WebDownloads web_downloads(
        staging,
        [home_text](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return home_text;
          return std::nullopt;
        },
        [] { return std::nullopt; }, {});
    shell->set_request_handler([&smoke](Request r, std::function<void(Reply)> done) {
      smoke.handle(std::move(r), std::move(done));
    });
    platform::MainWindowSpec spec;
    spec.url = "orvanta://localhost/";
    spec.navigation_policy = [&smoke](const std::string& url, bool redirect) {
      return smoke.navigate(url, redirect);
    };
    spec.download_destination = [&web_downloads](const std::string& suggested) {
      return web_downloads.destination(suggested);
    };
    // Passes the finished download on; whatever path it lands at reaches the smoke's downloaded
    // step.
    spec.download_finished = [&](const platform::WebDownload& download, bool ok) {
      web_downloads.finished(
          download, ok, [&smoke](std::optional<fs::path> landed) { smoke.downloaded(landed); });
    };
    // The shell's answer to the page's file chooser: cancelled, and counted as the chooser
    // opening.
    spec.choose_files =
        [&smoke](const platform::FileChoice&) -> std::optional<std::vector<std::string>> {
      smoke.chooser_opened();
      // No files chosen, as if the chooser was cancelled.
      return std::nullopt;
    };
    spec.menu = app_menu();
    spec.menu_event = [&smoke](const std::string& id) {
      std::printf("smoke: menu %s\n", id.c_str());
      // Each menu id is printed and handled by the product's handler, with the smoke's platform
      // and lock.
      handle_menu_event(MenuContext{&smoke.platform, &smoke.lock}, id);
    };
    const auto window = shell->create_main_window(std::move(spec));
    if (!window) {
      std::fprintf(stderr, "smoke: %s\n", window.error().c_str());
    } else {
      smoke.attach();
      // Started only once the window exists and the smoke is hooked to it.
      g_timeout_add_seconds(kTimeoutSeconds, &EdgesSmoke::on_timeout, &smoke);
      shell->run();
      passed = smoke.passed();
    }
    // The shell goes first while the smoke and web_downloads, which its window's callbacks refer
    // to, are still alive.
    shell.reset();
  }
  return passed ? 0 : 1;
}
