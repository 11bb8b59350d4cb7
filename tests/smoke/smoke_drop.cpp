// Smoke test of file drops on the real window: a small source window of this process drags a
// file onto the web view with the X server's test extension, as a file manager would. The page
// must get an ordinary DOM drop event (no navigation to the file), and the shell's drop record
// must hold the file's path. X11 only; exit code 0 on success, 77 when there is no X11
// display to drive, 1 on a failure or after 120 s.
#include <gtk/gtk.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/replies.h"
#include "fakes/skip.h"
#include "platform/linux/shell.h"
#include "smoke_start.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with ordinary names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

using namespace orvanta;
using platform::linux_shell::Shell;

constexpr unsigned kTimeoutSeconds = 120;
constexpr guint kStepMs = 25;
constexpr const char* kFileName = "drop-me.txt";

struct Point {
  int x;
  int y;
};

// Pointer steps played one per timer tick on the main thread.
struct Step {
  Point at;
  int button = 0;  // 1 press, -1 release, 0 motion only
};

class DropSmoke {
 public:
  DropSmoke(Shell& shell, std::string page, std::string file)
      : shell_(shell), page_(std::move(page)), file_(std::move(file)) {}

  void handle(Request request, std::function<void(Reply)> complete) {
    if (request.method == "GET" && request.path == "/") {
      complete(Reply{200, {{"content-type", "text/html; charset=utf-8"}}, page_});
    } else if (request.path == "/__ready") {
      complete(empty_response(204));
      shell_.main_thread()->post([this] { start_drag(); });
    } else if (request.path == "/__dropped") {
      complete(empty_response(204));
      shell_.main_thread()->post([this, seen = body_json(request.body)] { check(seen); });
    } else {
      complete(text_response(404, "not found"));
    }
  }

  // Main thread, before the loop runs.
  void make_source() {
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(source_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(source_), 200, 200);
    gtk_window_move(GTK_WINDOW(source_), 1350, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(kFileName));
    gtk_container_add(GTK_CONTAINER(source_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&DropSmoke::on_drag_data_get), this);
    gtk_widget_show_all(source_);
  }

  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<DropSmoke*>(data);
    std::fprintf(stderr,
                 "smoke: gave up after %u s waiting for the page's drop; last saw %zu of %zu "
                 "pointer steps sent\n",
                 kTimeoutSeconds, self->next_step_, self->steps_.size());
    self->shell_.quit();
    return G_SOURCE_REMOVE;
  }

  bool passed() const { return passed_; }

 private:
  static void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint,
                               guint, gpointer data) {
    auto* self = static_cast<DropSmoke*>(data);
    gchar* uri = g_filename_to_uri(self->file_.c_str(), nullptr, nullptr);
    gchar* uris[] = {uri, nullptr};
    gtk_selection_data_set_uris(selection, uris);
    g_free(uri);
  }

  static Point centre_of(GtkWidget* widget) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    return {x + gtk_widget_get_allocated_width(widget) / 2,
            y + gtk_widget_get_allocated_height(widget) / 2};
  }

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

  void start_drag() {
    GtkWidget* main_window = find_main_window();
    if (!main_window) {
      std::printf("smoke: no main window\n");
      shell_.quit();
      return;
    }
    const Point from = centre_of(source_);
    const Point to = centre_of(main_window);
    steps_.push_back({from, 0});
    steps_.push_back({from, 1});
    constexpr int kMoves = 20;
    for (int i = 1; i <= kMoves; ++i) {
      steps_.push_back(
          {{from.x + (to.x - from.x) * i / kMoves, from.y + (to.y - from.y) * i / kMoves}, 0});
    }
    for (int i = 0; i < 6; ++i) steps_.push_back({{to.x + (i % 2) * 4, to.y + (i % 3) * 4}, 0});
    steps_.push_back({to, -1});
    g_timeout_add(kStepMs, &DropSmoke::on_step, this);
  }

  static gboolean on_step(gpointer data) {
    auto* self = static_cast<DropSmoke*>(data);
    if (self->next_step_ >= self->steps_.size()) return G_SOURCE_REMOVE;
    const Step step = self->steps_[self->next_step_++];
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, step.at.x, step.at.y, CurrentTime);
    if (step.button != 0) XTestFakeButtonEvent(display, 1, step.button > 0, CurrentTime);
    XFlush(display);
    return G_SOURCE_CONTINUE;
  }

  // The page got a DOM drop event (else nothing calls this) and the shell knows the path.
  // WebKitGTK 2.50 on GTK 3 hands a dropped file to the page as a link, without a File
  // object, so whether the page saw the name is reported but not required.
  void check(const nlohmann::json& seen) {
    const auto record = shell_.last_drop();
    const bool recorded =
        record.change_count == 1 && record.paths == std::vector<std::string>{file_};
    const bool named =
        seen.value("names", nlohmann::json::array()) == nlohmann::json::array({kFileName});
    std::printf("smoke: %-32s ok\n", "page got a drop event");
    std::printf("smoke: %-32s %s\n", "drop record holds the path", recorded ? "ok" : "FAILED");
    std::printf("smoke: page saw the file's name: %s (types %s)\n", named ? "yes" : "no",
                seen.value("types", nlohmann::json::array()).dump().c_str());
    passed_ = recorded;
    std::printf("smoke: %s\n", passed_ ? "passed" : "FAILED");
    std::fflush(stdout);
    shell_.quit();
  }

  Shell& shell_;
  const std::string page_;
  const std::string file_;
  GtkWidget* source_ = nullptr;
  std::vector<Step> steps_;
  std::size_t next_step_ = 0;
  bool passed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<smoke::Start> start =
      smoke::start(argc, argv, ORVANTA_DROP_PAGE, "orvanta-drop-XXXXXX");
  if (!start) return 1;
  auto& shell = start->shell;
  const std::string& page = start->page;
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return orvanta::testing::missing_tool("an X11 display");
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(gdk_x11_display_get_xdisplay(gdk_display_get_default()), &event_base,
                           &error_base, &major, &minor)) {
    return orvanta::testing::missing_tool("the X server's XTest extension");
  }

  const std::string file = (start->folder.path() / kFileName).string();
  std::ofstream(file) << "dropped\n";

  bool passed = false;
  {
    DropSmoke smoke(*shell, page, file);
    shell->set_request_handler([&smoke](Request r, std::function<void(Reply)> done) {
      smoke.handle(std::move(r), std::move(done));
    });
    smoke.make_source();
    const auto window = shell->create_main_window({.url = "orvanta://localhost/"});
    if (!window) {
      std::fprintf(stderr, "smoke: %s\n", window.error().c_str());
    } else {
      g_timeout_add_seconds(kTimeoutSeconds, &DropSmoke::on_timeout, &smoke);
      shell->run();
      passed = smoke.passed();
    }
    shell.reset();
  }
  return passed ? 0 : 1;
}
