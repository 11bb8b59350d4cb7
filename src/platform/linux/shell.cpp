#include "platform/linux/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_scheme.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/linux/drag_source_gtk.h"
#include "platform/linux/glib_holders.h"
#include "platform/linux/main_thread_glib.h"
#include "platform/linux/main_window_gtk.h"
#include "platform/linux/menu_gtk.h"

namespace orvanta::platform::linux_shell {
namespace {

constexpr const char* kPlanKey = "orvanta-download";
constexpr const char* kFailedKey = "orvanta-failed";
// The bridge's message handler for the kind of the next file chooser (see on_chooser_kind).
constexpr const char* kChooserHandler = "orvantaChooser";

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 820;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 600;

// Features that slow a page down while its window is hidden, minimised or in the
// background; the pages drive transfers from script, so they stay off. Kept by name because
// WebKitGTK has no single switch for it.
constexpr std::string_view kThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottling",           // timers of hidden pages
    "DOMTimersThrottling",                    // timers that change nothing visible
    "PageVisibilityBasedProcessSuppression",  // lowering a hidden page's process
};

void turn_off_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (std::string_view wanted : kThrottlingFeatures) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      const char* id = webkit_feature_get_identifier(feature);
      if (id && wanted == id) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
        found = true;
        break;
      }
    }
    if (!found) log::warn(log::Target::root, "web view has no setting {}", wanted);
  }
  webkit_feature_list_unref(features);
}

// The window's first size: 1280 x 820 where the monitor's work area (the screen less its
// panels) has room, else the work area, and never under the minimum. The monitor is the
// primary one, else the first; without one the full size is used.
struct FirstSize {
  int width = kWindowWidth;
  int height = kWindowHeight;
  bool cut = false;  // the work area is smaller than the full size
};
FirstSize first_window_size() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  FirstSize size;
  if (!monitor) return size;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const auto fit = [&size](int wanted, int room, int least) {
    if (room <= 0 || room >= wanted) return wanted;
    size.cut = true;
    return std::max(least, room);
  };
  size.width = fit(kWindowWidth, area.width, kMinWidth);
  size.height = fit(kWindowHeight, area.height, kMinHeight);
  return size;
}

std::string lower_scheme(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  return scheme ? std::string(scheme) : std::string();
}

struct GSListOfNames {
  void operator()(GSList* list) const noexcept { g_slist_free_full(list, g_free); }
};
using NamesPtr = std::unique_ptr<GSList, GSListOfNames>;

bool default_navigation_policy(const std::string& url) {
  const std::string scheme = lower_scheme(url.c_str());
  return scheme == kAppScheme || scheme == "about" || scheme == "blob" || scheme == "data";
}

}  // namespace

struct Shell::Impl {
  std::shared_ptr<GlibMainThread> main = std::make_shared<GlibMainThread>();
  GtkWindows windows;
  SchemeAdapter adapter{main};
  GObjectPtr<WebKitWebContext> context;
  GMainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
  guint sigterm_source = 0;
  MainWindowOptions options;
  GtkWidget* window = nullptr;  // main thread
  bool window_built = false;

  GtkDragSource drag{main};
  std::unique_ptr<GtkAppMenu> menu;  // after the window is gone

  // The page's open file chooser and the dialog answering it; WebKit asks for the next one
  // only once this one is answered. Main thread.
  struct ChooserRun {
    GObjectPtr<WebKitFileChooserRequest> request;
    GObjectPtr<GtkFileChooserNative> dialog;
  };
  std::unique_ptr<ChooserRun> chooser;
  // Whether the next chooser picks a folder: the page's bridge says so as a file input is
  // clicked, before WebKit asks for that input's chooser, whose request doesn't tell. Used once.
  bool next_chooser_folder = false;  // main thread

  ~Impl() {
    if (sigterm_source) g_source_remove(sigterm_source);
    if (chooser) webkit_file_chooser_request_cancel(chooser->request.get());
    chooser.reset();
    if (window) gtk_widget_destroy(window);
    context.reset();
    main->close();
  }

  bool allow_navigation(const char* uri, bool redirect) noexcept {
    return guarded(
        "navigation policy",
        [&] {
          const std::string url = uri ? uri : "";
          if (lower_scheme(uri) == "file") return false;
          if (options.navigation_policy) return options.navigation_policy(url, redirect);
          return !redirect && default_navigation_policy(url);
        },
        false);
  }

  // A data: or blob: document in the main frame could pass for one of the app's pages; as
  // downloads (<a download>) and in frames they stay allowed.
  static bool refused_document(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const std::string scheme =
        lower_scheme(request ? webkit_uri_request_get_uri(request) : nullptr);
    return scheme == "data" || scheme == "blob";
  }

  // GTK and WebKit callbacks. Each runs inside guarded, so none lets an exception out.

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    static_cast<Impl*>(data)->adapter.handle(request);  // noexcept: it answers every request
  }

  static gboolean on_sigterm(gpointer data) noexcept {
    guarded("SIGTERM", [&] { log::info(log::Target::root, "SIGTERM: quitting"); });
    g_main_loop_quit(static_cast<Impl*>(data)->loop.get());
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    g_main_loop_quit(static_cast<Impl*>(data)->loop.get());
    return FALSE;  // and let GTK destroy the window
  }

  static void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    guarded("window destroy", [&] {
      if (auto current = self->windows.current()) current->forget();
      self->windows.set(nullptr);
      if (self->menu) self->menu->forget();
    });
    self->window = nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (self->allow_navigation(uri, webkit_navigation_action_is_redirect(action) != FALSE)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // The app has one window; the page shim turns new-window opens into navigations.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (!refused_document(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // The page's <input type=file> asks for files. The dialog is the one WebKit would show (the
  // desktop's file chooser, local files only, the input's types as its filter), run here so
  // the chosen paths become the drop record before the page sees the files: the page then
  // claims them like a drop and the host reads them from disk. WebKit's own dialog would give
  // the files to the page without telling the shell which they were.
  static gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                      gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    const bool asked = guarded(
        "file chooser",
        [&] {
          self->run_file_chooser(view, request);
          return true;
        },
        false);
    if (!asked) webkit_file_chooser_request_cancel(request);
    return TRUE;
  }

  // A folder is handed to WebKit as itself (WebKitGTK gives the page one entry for it, nothing
  // inside); the page then claims it as a drop and the host walks its tree from disk.
  void run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request) {
    FileChoice ask;
    ask.multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    ask.folder = std::exchange(next_chooser_folder, false);
    if (options.choose_files) {
      hand_over(request, options.choose_files(ask));
      return;
    }
    if (chooser) webkit_file_chooser_request_cancel(chooser->request.get());
    chooser.reset();
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    const char* title = ask.folder ? (ask.multiple ? "Select Folders" : "Select Folder")
                                   : (ask.multiple ? "Select Files" : "Select File");
    auto run = std::make_unique<ChooserRun>();
    run->request.reset(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)));
    run->dialog.reset(gtk_file_chooser_native_new(
        title, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
        ask.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr));
    GtkFileChooser* dialog = GTK_FILE_CHOOSER(run->dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(dialog, TRUE);
    gtk_file_chooser_set_select_multiple(dialog, ask.multiple);
    GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request);
    if (filter && !ask.folder) gtk_file_chooser_set_filter(dialog, filter);
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_chooser_response), this);
    chooser = std::move(run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    if (!self->chooser || GTK_NATIVE_DIALOG(self->chooser->dialog.get()) != dialog) return;
    const std::unique_ptr<ChooserRun> run = std::move(self->chooser);
    const bool answered = guarded(
        "file chooser answer",
        [&] {
          std::optional<std::vector<std::string>> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            paths.emplace();
            const NamesPtr names{gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog))};
            for (GSList* l = names.get(); l; l = l->next)
              paths->emplace_back(static_cast<char*>(l->data));
          }
          self->hand_over(run->request.get(), std::move(paths));
          return true;
        },
        false);
    if (!answered) webkit_file_chooser_request_cancel(run->request.get());
  }

  // Records the chosen paths, then gives them to the page; nothing or none cancels.
  void hand_over(WebKitFileChooserRequest* request, std::optional<std::vector<std::string>> paths) {
    if (!paths || paths->empty()) {
      webkit_file_chooser_request_cancel(request);
      return;
    }
    std::vector<const gchar*> files;
    files.reserve(paths->size() + 1);
    for (const std::string& path : *paths) files.push_back(path.c_str());
    files.push_back(nullptr);
    drag.note_chosen(*paths);
    webkit_file_chooser_request_select_files(request, files.data());
  }

  // The bridge's word on the next chooser: true for a folder input, false for a file input.
  static void on_chooser_kind(WebKitUserContentManager*, WebKitJavascriptResult* message,
                              gpointer data) noexcept {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    static_cast<Impl*>(data)->next_chooser_folder =
        value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) noexcept {
    guarded("web process report", [&] {
      log::warn(log::Target::root, "the web content process ended ({})",
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or stopped");
    });
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                  gpointer data) noexcept {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
  }

  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested,
                                        gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    const bool placed = guarded(
        "download destination",
        [&] {
          std::optional<WebDownload> plan;
          if (self->options.download_destination) {
            plan = self->options.download_destination(suggested ? suggested : "");
          }
          if (!plan) return false;
          auto* held = new Held{*plan, false};
          g_object_set_data_full(G_OBJECT(download), kPlanKey, held, &Held::destroy);
          if (!reserve_file(plan->part)) return false;
          held->reserved = true;
          const GCharPtr uri{g_filename_to_uri(plan->part.c_str(), nullptr, nullptr)};
          if (!uri) return false;
          // WebKit's own overwrite check does not hold for every kind of download, so the file
          // is reserved above and WebKit replaces only that empty reservation.
          webkit_download_set_allow_overwrite(download, TRUE);
          webkit_download_set_destination(download, uri.get());
          return true;
        },
        false);
    if (!placed) webkit_download_cancel(download);
    return TRUE;
  }

  // The plan of one download, and whether its file is ours to remove.
  struct Held {
    WebDownload plan;
    bool reserved;
    static void destroy(gpointer p) noexcept { delete static_cast<Held*>(p); }
  };

  static Held* held_of(WebKitDownload* download) {
    return static_cast<Held*>(g_object_get_data(G_OBJECT(download), kPlanKey));
  }

  // Creates the file, failing when anything is already there.
  static bool reserve_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      log::warn(log::Target::root, "download refused: {}", g_strerror(errno));
      return false;
    }
    return true;
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer) noexcept {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    // The reservation, or what was written of the download, was made by us: take it away.
    if (Held* held = held_of(download); held && held->reserved) ::unlink(held->plan.part.c_str());
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    const bool ok = g_object_get_data(G_OBJECT(download), kFailedKey) == nullptr;
    guarded("download finish handler", [&] {
      Held* held = held_of(download);
      if (held && self->options.download_finished) {
        self->options.download_finished(held->plan, ok && held->reserved);
      }
    });
  }
};

Shell::Shell() = default;

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::create() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK couldn't open a display");
  std::unique_ptr<Shell> shell(new Shell());
  shell->impl_ = std::make_unique<Impl>();
  Impl& impl = *shell->impl_;

  // Ephemeral: cookies, storage and caches live in memory and are gone at quit.
  impl.context.reset(webkit_web_context_new_ephemeral());
  if (!impl.context) return fail("couldn't make the web context");
  // Before any web process starts.
  webkit_web_context_set_sandbox_enabled(impl.context.get(), TRUE);
  webkit_web_context_register_uri_scheme(impl.context.get(), kAppScheme.data(),
                                         &Impl::on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
  g_signal_connect(impl.context.get(), "download-started", G_CALLBACK(&Impl::on_download_started),
                   &impl);

  impl.sigterm_source = g_unix_signal_add(SIGTERM, &Impl::on_sigterm, &impl);
  return shell;
}

std::shared_ptr<MainThread> Shell::main_thread() const {
  return impl_->main;
}

Windows& Shell::windows() {
  return impl_->windows;
}

void Shell::set_request_handler(SchemeHandler handler) {
  impl_->adapter.set_handler(std::move(handler));
}

Status Shell::create_main_window(MainWindowOptions options) {
  Impl& impl = *impl_;
  if (impl.window_built) return fail("the main window was already made");
  impl.window_built = true;
  impl.options = std::move(options);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("couldn't make the main window");
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), "Orvanta");
  const FirstSize size = first_window_size();
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  // The work area holds no frame around the full size: a window manager then fits the window,
  // its frame included, to the work area.
  if (size.cut) gtk_window_maximize(GTK_WINDOW(window));
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Content protection: X11 and Wayland have no way to keep a window out of screenshots or
  // screen sharing, so there is nothing to switch on here.

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl.context.get()));
  if (!view) {
    gtk_widget_destroy(window);
    return fail("couldn't make the web view");
  }
  turn_off_throttling(webkit_web_view_get_settings(view));
  // A javascript: URL needs no setting: the pages' policy has no 'unsafe-inline' for scripts.
  // Drops stay with WebKit, which hands them to the page as DOM drop events; the navigation
  // check makes sure a file drop the page does not take never loads the file.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   &impl);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(&Impl::on_run_file_chooser), &impl);
  WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
  const std::string chooser_signal = std::string("script-message-received::") + kChooserHandler;
  g_signal_connect(scripts, chooser_signal.c_str(), G_CALLBACK(&Impl::on_chooser_kind), &impl);
  webkit_user_content_manager_register_script_message_handler(scripts, kChooserHandler);
  impl.drag.attach(GTK_WIDGET(view));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (!impl.options.menu.empty()) {
    impl.menu = std::make_unique<GtkAppMenu>(
        impl.options.menu, window, view,
        [&impl](const std::string& id) {
          if (impl.options.menu_event) impl.options.menu_event(id);
        },
        [&impl] { g_main_loop_quit(impl.loop.get()); });
    gtk_box_pack_start(GTK_BOX(box), impl.menu->bar(), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);

  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), &impl);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), &impl);
  impl.window = window;
  impl.windows.set(std::make_shared<GtkMainWindow>(impl.main, window, view));

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, impl.options.url.c_str());
  return {};
}

void Shell::close_main_window() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Shell::run() {
  g_main_loop_run(impl_->loop.get());
  close_main_window();
  impl_->main->close();
}

void Shell::quit() {
  GMainLoop* loop = impl_->loop.get();  // the loop lives as long as the shell
  impl_->main->post([loop] { g_main_loop_quit(loop); });
}

DragSource& Shell::drag_source() {
  return impl_->drag;
}

DropRecord Shell::last_drop() const {
  return impl_->drag.last_drop();
}

}  // namespace orvanta::platform::linux_shell
