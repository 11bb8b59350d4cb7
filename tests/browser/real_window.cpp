// orvanta-real-window: the product's own window (GTK and WebKitGTK, the app scheme, the real
// router, proxies and session store) signing in against the fake service, then a snapshot.
//
//   orvanta-real-window --snapshot FILE.png [--home DIR]
//                       [--scenario signin|transfers|viewer|drop|chooser|text|folder|fit|
//                                   fileinfo|version]
//
// It starts the fake service in-process, builds the app as orvanta-desktop does (test doubles
// for notifications, the Dock, power and the secret store; the HTTP clients trust the fake's
// CA), and adds one script to the main page, with that page's nonce, that types the fake's
// account into the sign-in form like a person; once the main page shows, the screen is saved as
// a PNG (/__window/shown), and the script signs out through the account menu and reports the
// sign-in screen after the reload (/__window/done). The page's own requests go through the
// router unchanged. The transfers scenario instead uploads a folder of two files made in the page
// through the page's own upload (encrypted on this machine by the host), downloads one back
// through the page's download action into DIR/Downloads, saves the screen and reports; the
// program then checks that nothing went the staging way and that the downloaded bytes are the
// uploaded ones. The viewer scenario opens a PDF in the page's viewer and waits until the PDF
// library has drawn its first page, then reports the page's origin as the page reads it and
// whether the library runs in its own worker under the page's content security policy. The
// drop scenario opens the folder Inbox, then a second window of this program (a drag source
// offering two files and a folder, as a file manager would) is dragged onto the main page's
// drop zone with the X server's test extension; the page uploads what the host's record of the
// drop names, and the program checks that the fake holds each file, verified, under Inbox and
// Inbox/Notes. The chooser scenario answers the page's file chooser with two files written
// here (the window's choose_files hook) and checks that the host read both from disk and the
// fake holds them, verified. The text scenario opens a text, a source and an HTML file in the
// viewer and checks each one's pane shows its text and is drawn on the screen (dark pixels in its
// rectangle), with no script run and nothing loaded. The folder scenario answers the chooser of
// the page's "Upload folder" button, asked for a folder, with a folder of three files in two
// levels and checks the fake holds its tree under the folder on screen. The fit scenario signs
// in and checks the window and its frame lie inside the monitor's work area. The fileinfo
// scenario hides a text file's details in the viewer, then chooses "File info" in its row's
// menu with the pointer (XTest) and checks the details are shown and drawn. The version
// scenario opens a file in its app from its selected row, writes the checked-out copy as the
// app's save would, and waits until the row shows the saved size without the list being
// touched; the fake must hold the saved bytes as one version. Exit 0 when all of that happened;
// 1 on a failure or after 600 s. Needs a display (run_with_display.sh).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <glib.h>
#include <webkit2/webkit2.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assets/app_config.h"
#include "base/data_dirs.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/runtime.h"
#include "download/downloads.h"
#include "fake_service/api_download.h"
#include "fake_service/api_upload.h"
#include "fake_service/api_viewer.h"
#include "fake_service/codec.h"
#include "fake_service/fake_service.h"
#include "fake_service/object_store.h"
#include "fakes/memory_key_store.h"
#include "fakes/shell_doubles.h"
#include "fakes/skip.h"
#include "fakes/temp_dir.h"
#include "http/curl/curl_client.h"
#include "lib/app.h"
#include "lib/scheme.h"
#include "lib/setup.h"
#include "platform/linux/shell.h"
#include "platform/linux/window_opener.h"
#include "proxy/upstream.h"
#include "browser/real_window_pilot.h"
#include "smoke/smoke_window.h"

#if ORVANTA_REAL_WINDOW_XTEST
// Last: Xlib defines macros (Status, None, Bool) that clash with ordinary names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's, which would hide orvanta::Status below
#endif

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
namespace shell = orvanta::platform::linux_shell;
using real_window::ChoosingWindowOpener;
using real_window::kDonePath;
using real_window::pilot_helpers;

// Generous, for a loaded machine: the window's first page alone took over a minute there. Each
// wait of a pilot fails first (real_window::kWaitSeconds), naming what it waited for, and the
// whole run after that.
constexpr unsigned kTimeoutSeconds = 600;
constexpr unsigned kPaintSettleMs = 1500;
constexpr std::string_view kShownPath = "/__window/shown";

// Types the account into the sign-in form; once the main page shows its listing, asks for the
// snapshot and signs out through the account menu; after the reload reports the sign-in screen.
std::string autopilot(std::string_view email, std::string_view password) {
  return R"JS(
(async () => {
  )JS" + pilot_helpers(email, password) +
         R"JS(
  const signInShown = () => document.documentElement.hasAttribute("data-auth-known") &&
    !$("login").hidden && !$("login-form").hidden && $("app").hidden;
  try {
    if (sessionStorage.getItem("orv-window-step") === "signing-out") {
      await until(signInShown, "the sign-in screen after signing out");
      report(true, "signed out");
      return;
    }
    await until(signInShown, "the sign-in form");
    submitSignIn();
    await until(() => !$("app").hidden && $("me-name").textContent !== "", "the main page");
    await until(() => document.querySelector("#grid .row, #grid .empty") !== null, "the listing");
    // A row selected, as a person would: the bar shows its actions beside the row's icons.
    const box = await until(() => [...document.querySelectorAll("#grid .row:not(.head)")]
      .find((r) => r.textContent.includes("Board report.pdf"))?.querySelector("input.sel"), "the file's row");
    box.click();
    await until(() => !$("selinfo").hidden, "the selection's actions");
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
         std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    sessionStorage.setItem("orv-window-step", "signing-out");
    $("user-btn").click();
    $("logout").click();
  } catch (e) {
    report(false, String((e && e.message) || e) + " · " + ($("login-err") ? $("login-err").textContent : ""));
  }
})();
)JS";
}

// A pilot that signs in, waits for the listing and goes on with steps, inside a try block whose
// failure is reported with its message. Beside the helpers it has `line` (the first done task
// line holding a text) and `child` (a folder's child by name, from the service's listing).
std::string signed_in_pilot(std::string_view email, std::string_view password,
                            const std::string& steps) {
  return R"JS(
(async () => {
  )JS" + pilot_helpers(email, password) +
         R"JS(
  const line = (text) => [...document.querySelectorAll("#tasks .task.done, #xfer-body .task.done")]
    .map((t) => t.textContent).find((t) => t.includes(text));
  const rowNamed = (name) => [...document.querySelectorAll("#grid .row:not(.head)")]
    .find((r) => r.textContent.includes(name));
  const child = async (folder, name) => {
    const listing = await (await fetch("/api/tree?folder=" + encodeURIComponent(folder))).json();
    const node = (listing.children || []).find((n) => n.name === name);
    if (!node) throw new Error("no " + name + " in the folder");
    return node;
  };
  try {
    await until(() => document.documentElement.hasAttribute("data-auth-known") && !$("login-form").hidden, "the sign-in form");
    submitSignIn();
    await until(() => document.querySelector("#grid .row, #grid .empty") !== null && !$("app").hidden, "the listing");
)JS" + steps +
         R"JS(
  } catch (e) {
    report(false, String((e && e.message) || e));
  }
})();
)JS";
}

// As signed_in_pilot, with the folder Inbox opened first (its node is `inbox`).
std::string inbox_pilot(std::string_view email, std::string_view password,
                        const std::string& steps) {
  return signed_in_pilot(email, password, R"JS(
    const inbox = await child("", "Inbox");
    HOOKS.openFolder(inbox.id);
    await until(() => CUR_CRUMBS.length >= 2 && CUR_CRUMBS[CUR_CRUMBS.length - 1].name === "Inbox", "the Inbox folder");
)JS" + steps);
}

// The bytes of the uploaded file, made the same way in the page's script.
constexpr std::size_t kBlobSize = 300000;
std::string blob_bytes() {
  std::string out(kBlobSize, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((i * 131 + (i >> 10)) & 0xff);
  }
  return out;
}

// After signing in: uploads the folder E2E (inner/blob.bin and note.txt) from files made in the
// page, waits for its secured line, downloads blob.bin through the page's download action and
// waits for its saved line, opens note.txt in its app and waits for its checked-out line; then
// asks for the snapshot and reports the three lines.
std::string transfers_pilot(std::string_view email, std::string_view password) {
  return signed_in_pilot(email, password,
                         R"JS(
    const bytes = new Uint8Array()JS" +
                             std::to_string(kBlobSize) + R"JS();
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + (i >> 10)) & 0xff;
    const blob = new File([bytes], "blob.bin", { type: "application/octet-stream" });
    blob.orvRel = "E2E/inner/blob.bin";
    const note = new File(["note\n"], "note.txt", { type: "text/plain" });
    note.orvRel = "E2E/note.txt";
    uploadFiles([blob, note], true);
    const secured = await until(() => line("✓ Secured 2 files") || line("✗"), "the upload's last line");
    if (!secured.includes("✓ Secured 2 files")) throw new Error(secured);
    const top = await child("", "E2E");
    const inner = await child(top.id, "inner");
    const node = await child(inner.id, "blob.bin");
    HOOKS.download([node]);
    const saved = await until(() => line("saved to Downloads as") || line("✗ "), "the download's last line");
    if (!saved.includes("✓ Verified")) throw new Error(saved);
    HOOKS.openInApp([await child(top.id, "note.txt")]);
    const opened = await until(() => line("✓ Checked out") || line("✗ "), "the open's last line");
    if (!opened.includes("✓ Checked out")) throw new Error(opened);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
                             std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    report(true, secured + " | " + saved + " | " + opened);
)JS");
}

// A one-page PDF (a filled A4 page with a line of text), with a correct cross-reference table.
std::string pdf_bytes() {
  const std::string draw =
      "0.2 0.4 0.8 rg 20 20 555 802 re f BT /F1 36 Tf 1 1 1 rg 60 760 Td "
      "(Drawn in the window) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    const std::string n = std::to_string(at);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// After signing in: opens pages.pdf in the viewer, waits for the PDF library's first page,
// asks for the snapshot and reports the origin the page reads and the library's worker.
std::string viewer_pilot(std::string_view email, std::string_view password) {
  return R"JS(
(async () => {
  )JS" + pilot_helpers(email, password) +
         R"JS(
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
  const seen = { origin: self.origin, location_origin: location.origin };
  try {
    await until(() => document.documentElement.hasAttribute("data-auth-known") && !$("login-form").hidden, "the sign-in form");
    submitSignIn();
    await until(() => LAST.some((n) => n.name === "pages.pdf") && !$("app").hidden, "the listing");
    HOOKS.openViewer(LAST.find((n) => n.name === "pages.pdf"));
    await until(() => document.querySelector("#viewer canvas[data-drawn='1']") || document.querySelector("#viewer .vw-note"), "the first page");
    if (!document.querySelector("#viewer canvas[data-drawn='1']")) throw new Error($("viewer").innerText);
    seen.worker = (await PDFJS).worker.port instanceof Worker ? "module worker" : "no worker (library on the page's thread)";
    seen.violations = violations;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
         std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    post(")JS" +
         std::string(kDonePath) +
         R"JS(", { ok: seen.worker === "module worker" && violations.length === 0, ...seen });
  } catch (e) {
    post(")JS" +
         std::string(kDonePath) +
         R"JS(", { ok: false, detail: String((e && e.message) || e), ...seen });
  }
})();
)JS";
}

// The drop: two files and a folder with one file, offered by the drag source at the top level.
constexpr std::string_view kDragPath = "/__window/drag";
struct DropItem {
  const char* rel;
  std::string bytes;
};
const std::vector<DropItem>& drop_items() {
  static const std::vector<DropItem> items = {
      {"a.txt", "the first dropped file\n"},
      {"b.bin", std::string("\x00\x01\x02\xff dropped bytes", 18)},
      {"Notes/c.txt", "inside the dropped folder\n"}};
  return items;
}
constexpr const char* kDropTop[] = {"a.txt", "b.bin", "Notes"};

// After signing in: opens Inbox, asks for the drag, waits for the upload's secured line, finds
// the three files where they should be, asks for the snapshot and reports their ids.
std::string drop_pilot(std::string_view email, std::string_view password) {
  return inbox_pilot(
      email, password,
      R"JS(
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const seen = {};
    document.addEventListener("drop", (e) => {
      seen.types = [...e.dataTransfer.types];
      seen.files = e.dataTransfer.files.length;
      seen.uris = e.dataTransfer.getData("text/uri-list");
    }, { capture: true, once: true });
    const dragged = await post(")JS" +
          std::string(kDragPath) + R"JS(", {});
    if (!dragged.ok) throw new Error("no drag");
    const secured = await until(() => line("✓ Secured 3 files") || line("✗") || (seen.types && line("✓ Secured")), "the drop's upload");
    if (!secured.includes("✓ Secured 3 files")) throw new Error(secured + " · the page saw " + JSON.stringify(seen));
    const notes = await child(inbox.id, "Notes");
    const ids = {
      "a.txt": (await child(inbox.id, "a.txt")).id, "b.bin": (await child(inbox.id, "b.bin")).id,
      "Notes/c.txt": (await child(notes.id, "c.txt")).id,
    };
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
          std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    post(")JS" +
          std::string(kDonePath) +
          R"JS(", { ok: true, detail: secured, ids, inbox: inbox.id, notes: notes.id });
)JS");
}

// The second window: a drag source offering the dropped paths as a file manager does, and the
// pointer steps that drag from it onto the main window, played one per tick.
class DropDrag {
 public:
  explicit DropDrag(std::vector<std::string> uris) : uris_(std::move(uris)) {}

  // Main thread, before the loop runs.
  void make_source() {
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(source_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(source_), 200, 200);
    gtk_window_move(GTK_WINDOW(source_), 1350, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("3 items"));
    gtk_container_add(GTK_CONTAINER(source_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&DropDrag::on_drag_data_get), this);
    gtk_widget_show_all(source_);
  }

  // Main thread: drags from the source's centre to the main window's.
  bool start() {
    GtkWidget* main_window = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
      if (role && std::string_view(role) == "main") main_window = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    if (!main_window || !source_) return false;
    const auto [fx, fy] = centre_of(source_);
    const auto [tx, ty] = centre_of(main_window);
    steps_.push_back({fx, fy, 0});
    steps_.push_back({fx, fy, 1});
    constexpr int kMoves = 20;
    for (int i = 1; i <= kMoves; ++i) {
      steps_.push_back({fx + (tx - fx) * i / kMoves, fy + (ty - fy) * i / kMoves, 0});
    }
    for (int i = 0; i < 6; ++i) steps_.push_back({tx + (i % 2) * 4, ty + (i % 3) * 4, 0});
    steps_.push_back({tx, ty, -1});
    g_timeout_add(25, &DropDrag::on_step, this);
    return true;
  }

 private:
  struct Step {
    int x, y;
    int button;  // 1 press, -1 release, 0 motion only
  };

  static std::pair<int, int> centre_of(GtkWidget* widget) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    return {x + gtk_widget_get_allocated_width(widget) / 2,
            y + gtk_widget_get_allocated_height(widget) / 2};
  }

  static void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint,
                               guint, gpointer data) noexcept {
    auto* self = static_cast<DropDrag*>(data);
    std::vector<gchar*> uris;
    for (const std::string& uri : self->uris_) uris.push_back(const_cast<gchar*>(uri.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
  }

  static gboolean on_step(gpointer data) noexcept {
    auto* self = static_cast<DropDrag*>(data);
    if (self->next_ >= self->steps_.size()) return G_SOURCE_REMOVE;
    const Step step = self->steps_[self->next_++];
#if ORVANTA_REAL_WINDOW_XTEST
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, step.x, step.y, CurrentTime);
    if (step.button != 0) XTestFakeButtonEvent(display, 1, step.button > 0, CurrentTime);
    XFlush(display);
#else
    (void)step;
#endif
    return G_SOURCE_CONTINUE;
  }

  std::vector<std::string> uris_;
  GtkWidget* source_ = nullptr;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

// The file chooser: the files the scenario's answer chooses, one small and one past the page's
// small-file batch, so both of the page's routes would have been taken without the host.
constexpr std::string_view kChoosePath = "/__window/choose";
const std::vector<DropItem>& chosen_items() {
  static const std::vector<DropItem> items = {{"chosen.txt", "a file chosen in the file chooser\n"},
                                              {"chosen.bin", [] {
                                                 std::string bytes(3 * 1024 * 1024 + 17, '\0');
                                                 for (std::size_t i = 0; i < bytes.size(); ++i)
                                                   bytes[i] = static_cast<char>(i * 131 + 7);
                                                 return bytes;
                                               }()}};
  return items;
}

// After signing in: asks the host to click the page's "Upload files" input (the click must be
// the person's for the chooser to open), waits for the secured line and reports the files' ids.
std::string chooser_pilot(std::string_view email, std::string_view password) {
  return R"JS(
(async () => {
  )JS" + pilot_helpers(email, password) +
         R"JS(
  const line = (text) => [...document.querySelectorAll("#tasks .task.done, #xfer-body .task.done")]
    .map((t) => t.textContent).find((t) => t.includes(text));
  const child = async (name) => {
    const listing = await (await fetch("/api/tree?folder=")).json();
    const node = (listing.children || []).find((n) => n.name === name);
    if (!node) throw new Error("no " + name + " in the folder");
    return node;
  };
  try {
    await until(() => document.documentElement.hasAttribute("data-auth-known") && !$("login-form").hidden, "the sign-in form");
    submitSignIn();
    await until(() => document.querySelector("#grid .row, #grid .empty") !== null && !$("app").hidden, "the listing");
    const chose = await post(")JS" +
         std::string(kChoosePath) + R"JS(", {});
    if (!chose.ok) throw new Error("no click on the file input");
    const secured = await until(() => line("✓ Secured 2 files") || line("✗"), "the chosen files' upload");
    if (!secured.includes("✓ Secured 2 files")) throw new Error(secured);
    const ids = { "chosen.txt": (await child("chosen.txt")).id, "chosen.bin": (await child("chosen.bin")).id };
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
         std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    post(")JS" +
         std::string(kDonePath) + R"JS(", { ok: true, detail: secured, ids });
  } catch (e) {
    report(false, String((e && e.message) || e));
  }
})();
)JS";
}

// The text kinds of the viewer: a text file, a source file and an HTML file, each shown as its
// source. The HTML one would run script and load a picture if it were ever parsed.
struct TextItem {
  const char* name;
  const char* type;
  const char* text;
};
const std::vector<TextItem>& text_items() {
  static const std::vector<TextItem> items = {
      {"notes.txt", "text/plain", "Quarterly notes\nDrawn in the real window\n"},
      {"settings.json", "application/json",
       "{\n  \"name\": \"orvanta\",\n  \"regions\": [\"eu\", \"uk\"],\n  \"level\": 3\n}\n"},
      {"page.html", "text/html",
       "<!doctype html><h1>Heading</h1><script>parent.__ran = 'script'</script>"
       "<img src=\"/api/tree\" onerror=\"parent.__ran = 'img'\"><p>Shown as source</p>\n"},
  };
  return items;
}
constexpr std::string_view kInkPath = "/__window/ink";

// After signing in: opens each text file in the viewer, waits for its pane,
// reads its text back and asks the program how much of the pane is drawn dark on the screen;
// then asks for the snapshot (the HTML file open) and reports what it saw.
std::string text_pilot(std::string_view email, std::string_view password) {
  nlohmann::json files = nlohmann::json::array();
  for (const TextItem& item : text_items())
    files.push_back({{"name", item.name}, {"text", item.text}});
  return R"JS(
(async () => {
  )JS" + pilot_helpers(email, password) +
         R"JS(
  const files = )JS" +
         real_window::script_literal(files.dump()) + R"JS(;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective + " " + e.blockedURI));
  const seen = [];
  try {
    await until(() => document.documentElement.hasAttribute("data-auth-known") && !$("login-form").hidden, "the sign-in form");
    submitSignIn();
    const list = JSON.parse(files);
    await until(() => document.querySelector("#grid .row") && !$("app").hidden, "the listing");
    for (const [i, f] of list.entries()) {
      // Its row's preview button where the row has one (the list offers none for HTML yet),
      // else the viewer the button opens.
      const row = await until(() => [...document.querySelectorAll("#grid .row")]
        .find((r) => r.textContent.includes(f.name)), f.name + "'s row");
      const button = row.querySelector("button.preview");
      if (button) button.click();
      else HOOKS.openViewer(LAST.find((n) => n.name === f.name));
      // A frame of the text (which draws nothing in this engine) is measured too, to say so.
      const pane = await until(() => document.querySelector("#viewer .vw-text, #viewer iframe") || document.querySelector("#viewer .vw-note"), f.name + " in the viewer");
      if (pane.classList.contains("vw-note")) throw new Error(f.name + ": " + $("viewer").innerText);
      await until(() => !document.querySelector("#viewer .vw-loader"), f.name + "'s loader to go");
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const r = pane.getBoundingClientRect();
      const measured = await post(")JS" +
         std::string(kInkPath) + R"JS(", { x: r.left, y: r.top, width: r.width, height: r.height });
      const ink = measured.ok ? (await measured.json()).ink : -1;
      seen.push({ name: f.name, same: pane.textContent === f.text, ink, frames: document.querySelectorAll("#viewer iframe").length });
      if (i === list.length - 1) {
        const shown = await post(")JS" +
         std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
        if (!shown.ok) throw new Error("no snapshot");
      }
      document.querySelector("#viewer .vw-close").click();
      await until(() => !$("viewer"), "the viewer to close");
    }
    const ok = seen.length === list.length && seen.every((s) => s.same && s.ink > 0 && s.frames === 0) &&
      violations.length === 0 && window.__ran === undefined;
    post(")JS" +
         std::string(kDonePath) + R"JS(", { ok, seen, violations, ran: String(window.__ran) });
  } catch (e) {
    post(")JS" +
         std::string(kDonePath) +
         R"JS(", { ok: false, detail: String((e && e.message) || e), seen, violations });
  }
})();
)JS";
}

// The folder chosen through the "Upload folder" button: three files in two levels.
const std::vector<DropItem>& folder_items() {
  static const std::vector<DropItem> items = {
      {"Album/a.txt", "the first file of the folder\n"},
      {"Album/b.bin", std::string("\x00\x01\xfe folder", 10)},
      {"Album/Inner/c.txt", "one level down\n"}};
  return items;
}
constexpr std::string_view kFolderPath = "/__window/folder";

// After signing in: opens Inbox, asks the host to click the page's "Upload folder" button (the
// click must be the person's for the chooser to open), waits for the secured line and reports
// the files' ids and the folders they sit in.
std::string folder_pilot(std::string_view email, std::string_view password) {
  return inbox_pilot(
      email, password,
      R"JS(
    const chose = await post(")JS" +
          std::string(kFolderPath) + R"JS(", {});
    if (!chose.ok) throw new Error("no click on Upload folder");
    const secured = await until(() => line("✓ Secured 3 files") || line("✗"), "the chosen folder's upload");
    if (!secured.includes("✓ Secured 3 files")) throw new Error(secured);
    const album = await child(inbox.id, "Album");
    const inner = await child(album.id, "Inner");
    const ids = {
      "Album/a.txt": (await child(album.id, "a.txt")).id, "Album/b.bin": (await child(album.id, "b.bin")).id,
      "Album/Inner/c.txt": (await child(inner.id, "c.txt")).id,
    };
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
          std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    post(")JS" +
          std::string(kDonePath) +
          R"JS(", { ok: true, detail: secured, ids, inbox: inbox.id, album: album.id, inner: inner.id });
)JS");
}

// File info through the row's menu: a person who hid the details in the viewer opens the
// row's "More actions" menu and chooses "File info" with the pointer (the X server's test
// extension, /__window/click); the details must be shown and drawn.
constexpr std::string_view kClickPath = "/__window/click";
constexpr std::string_view kInfoText = "Notes for the details\n";

// After signing in: opens notes.txt through its row's preview button, hides the details with
// the viewer's "File info" button and closes it; then clicks the row's "More actions" and the
// menu's "File info", waits for the viewer, reads the details back and asks how much of them is
// drawn dark on the screen; then the snapshot and the report.
std::string fileinfo_pilot(std::string_view email, std::string_view password) {
  return signed_in_pilot(
      email, password,
      R"JS(
    const rowOf = () => rowNamed("notes.txt");
    const clickAt = async (target, what) => {
      const r = target.getBoundingClientRect();
      const clicked = await post(")JS" +
          std::string(kClickPath) + R"JS(", { x: r.left + r.width / 2, y: r.top + r.height / 2 });
      if (!clicked.ok) throw new Error("no click on " + what);
    };
    (await until(() => rowOf()?.querySelector("button.preview"), "notes.txt's preview button")).click();
    const first = await until(() => document.querySelector("#viewer .vw-info"), "the viewer's details");
    if (!first.hidden) document.querySelector("#viewer .vw-info-btn").click();
    if (!first.hidden) throw new Error("the viewer's File info button left the details shown");
    document.querySelector("#viewer .vw-close").click();
    await until(() => !$("viewer"), "the viewer to close");
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const more = await until(() => rowOf()?.querySelector("button[aria-label='More actions']"), "notes.txt's More actions");
    await clickAt(more, "More actions");
    const item = await until(() => [...document.querySelectorAll(".ctx-menu [role=menuitem]")]
      .find((b) => b.textContent === "File info"), "File info in the row's menu");
    await clickAt(item, "File info");
    const panel = await until(() => document.querySelector("#viewer .vw-info"), "the viewer after File info");
    await until(() => !document.querySelector("#viewer .vw-loader"), "the viewer's loader to go");
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const r = panel.getBoundingClientRect();
    const seen = { hidden: panel.hidden, width: r.width, details: panel.innerText };
    if (!panel.hidden && r.width > 0) {
      const measured = await post(")JS" +
          std::string(kInkPath) +
          R"JS(", { x: r.left, y: r.top, width: r.width, height: r.height });
      seen.ink = measured.ok ? (await measured.json()).ink : -1;
    }
    const shown = await post(")JS" +
          std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    const wanted = ["Type", "Size", fmtSize()JS" +
          std::to_string(kInfoText.size()) + R"JS(), "Owner", "Added", "Your access"];
    const ok = !seen.hidden && seen.ink > 0 && wanted.every((w) => seen.details.includes(w));
    post(")JS" +
          std::string(kDonePath) + R"JS(", { ok, ...seen });
)JS");
}

// A version saved in another app: Draft.txt is opened in its app (the recording opener stands
// in for it), and this program then writes the checked-out copy with other bytes, as the app's
// save would (/__window/save).
constexpr std::string_view kSavePath = "/__window/save";
constexpr std::string_view kDraftText = "A first draft\n";
std::string saved_draft() {
  std::string out;
  for (int i = 0; i < 200; ++i) out += "Line " + std::to_string(i) + " of the saved draft\n";
  return out;
}

// After signing in: selects Draft.txt's row, opens it with the row's "Open in its app" button
// and waits for its checked-out line; asks for the save and waits, without touching the list,
// until the row shows the saved size. The selection also holds back the list's own refresh, so
// only the landing save can redraw the row.
std::string version_pilot(std::string_view email, std::string_view password) {
  return signed_in_pilot(
      email, password,
      R"JS(
    const rowOf = () => rowNamed("Draft.txt");
    const sizeOf = () => rowOf()?.querySelector(".c-size")?.textContent;
    (await until(() => rowOf()?.querySelector("input.sel"), "Draft.txt's row")).click();
    await until(() => rowOf()?.classList.contains("picked"), "Draft.txt selected");
    const before = { size: sizeOf(), date: rowOf().querySelector(".c-date")?.textContent };
    (await until(() => rowOf()?.querySelector("button[aria-label='Open in its app']"), "Draft.txt's open button")).click();
    const opened = await until(() => line("✓ Checked out") || line("✗ "), "the open's last line");
    if (!opened.includes("✓ Checked out")) throw new Error(opened);
    // The page has seen the file checked out, so it can tell a save that lands afterwards.
    await until(() => !$("nav-open").hidden && $("open-count").textContent === "1", "the Checked out count");
    const saved = await post(")JS" +
          std::string(kSavePath) + R"JS(", {});
    if (!saved.ok) throw new Error("no save in the other app");
    const wanted = fmtSize()JS" +
          std::to_string(saved_draft().size()) + R"JS();
    await until(() => sizeOf() === wanted, "Draft.txt's row to show " + wanted + " (it shows " + before.size + ")");
    const after = { size: sizeOf(), date: rowOf().querySelector(".c-date")?.textContent, picked: rowOf().classList.contains("picked") };
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await post(")JS" +
          std::string(kShownPath) + R"JS(", { who: $("me-name").textContent });
    if (!shown.ok) throw new Error("no snapshot");
    post(")JS" +
          std::string(kDonePath) +
          R"JS(", { ok: after.size !== before.size && after.picked, before, after });
)JS");
}

// How many pixels of this rectangle of the main window's web view (page pixels) are drawn dark
// on the screen: the viewer's text is near-black on white, so a blank pane has none.
// Where the main window's web view starts on the screen; nothing when there is no view.
std::optional<std::pair<int, int>> view_origin() {
  GtkWidget* main_window = smoke::find_toplevel(nullptr);
  WebKitWebView* view = smoke::find_view(main_window);
  if (!main_window || !view) return std::nullopt;
  int ox = 0, oy = 0, vx = 0, vy = 0;
  gdk_window_get_origin(gtk_widget_get_window(main_window), &ox, &oy);
  gtk_widget_translate_coordinates(GTK_WIDGET(view), main_window, 0, 0, &vx, &vy);
  return std::pair{ox + vx, oy + vy};
}

int ink_in(const nlohmann::json& rect) {
  const std::optional<std::pair<int, int>> origin = view_origin();
  GdkWindow* root = gdk_get_default_root_window();
  if (!origin || !root || !rect.is_object()) return -1;
  const int x = origin->first + rect.value("x", 0), y = origin->second + rect.value("y", 0);
  const int width = std::min(rect.value("width", 0), gdk_window_get_width(root) - x);
  const int height = std::min(rect.value("height", 0), gdk_window_get_height(root) - y);
  if (x < 0 || y < 0 || width <= 0 || height <= 0) return -1;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, width, height);
  if (!shot) return -1;
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int ink = 0;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      if (p[0] < 96 && p[1] < 96 && p[2] < 96) ++ink;
    }
  }
  g_object_unref(shot);
  return ink;
}

// Moves the pointer to this point of the main window's web view (page pixels) with the X
// server's test extension and, a moment later (the page sees the pointer arrive first), clicks
// button 1 there; then done(true). done(false) when there is no view or no extension. Main thread.
void click_in_view(const nlohmann::json& point, std::function<void(bool)> done) {
#if ORVANTA_REAL_WINDOW_XTEST
  const std::optional<std::pair<int, int>> origin = view_origin();
  if (!origin || !point.is_object() || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    done(false);
    return;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, origin->first + static_cast<int>(point.value("x", 0.0)),
                       origin->second + static_cast<int>(point.value("y", 0.0)), CurrentTime);
  XFlush(display);
  constexpr unsigned kHoverMs = 150;
  g_timeout_add(
      kHoverMs,
      [](gpointer data) noexcept -> gboolean {
        std::unique_ptr<std::function<void(bool)>> finish(
            static_cast<std::function<void(bool)>*>(data));
        guarded("click", [&finish] {
          Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
          XTestFakeButtonEvent(display, 1, True, CurrentTime);
          XTestFakeButtonEvent(display, 1, False, CurrentTime);
          XFlush(display);
          (*finish)(true);
        });
        return G_SOURCE_REMOVE;
      },
      new std::function<void(bool)>(std::move(done)));
#else
  (void)point;
  done(false);
#endif
}

// The main window's size and its frame on the screen, and the monitor's work area.
struct WindowFit {
  int width = 0, height = 0;
  GdkRectangle frame{}, area{};
};
WindowFit window_fit() {
  WindowFit fit;
  GtkWidget* main_window = smoke::find_toplevel(nullptr);
  if (!main_window) return fit;
  gtk_window_get_size(GTK_WINDOW(main_window), &fit.width, &fit.height);
  gdk_window_get_frame_extents(gtk_widget_get_window(main_window), &fit.frame);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                          gtk_widget_get_window(main_window));
  if (monitor) gdk_monitor_get_workarea(monitor, &fit.area);
  return fit;
}

struct Outcome {
  std::atomic<bool> reported{false};
  std::atomic<bool> ok{false};
  std::atomic<bool> snapshot_saved{false};
  std::string detail;
  nlohmann::json report;
};

bool save_screen(const fs::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr) {
    std::cerr << "orvanta-real-window: " << error->message << "\n";
    g_error_free(error);
  }
  g_object_unref(shot);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path snapshot;
  std::optional<fs::path> home_arg;
  std::string scenario = "signin";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--snapshot")
      snapshot = argv[i + 1];
    else if (arg == "--home")
      home_arg = argv[i + 1];
    else if (arg == "--scenario")
      scenario = argv[i + 1];
    else
      snapshot.clear();
  }
  const bool transfers = scenario == "transfers";
  const bool viewer = scenario == "viewer";
  const bool drop = scenario == "drop";
  const bool choose = scenario == "chooser";
  const bool text = scenario == "text";
  const bool folder = scenario == "folder";
  const bool fit = scenario == "fit";
  const bool fileinfo = scenario == "fileinfo";
  const bool version = scenario == "version";
  if (snapshot.empty() || argc % 2 == 0 ||
      (!transfers && !viewer && !drop && !choose && !text && !folder && !fit && !fileinfo &&
       !version && scenario != "signin")) {
    std::cerr << "usage: orvanta-real-window --snapshot FILE.png [--home DIR] "
                 "[--scenario signin|transfers|viewer|drop|chooser|text|folder|fit|fileinfo|"
                 "version]\n";
    return 2;
  }
  log::install_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  testing::TempDir scratch;
  const fs::path home = fs::absolute(home_arg.value_or(scratch.path() / "home"));
  fs::create_directories(home);
  // No Downloads folder in this home: the first download makes it, as on a fresh account.
  testing::FakeService fake({.state_dir = scratch.path() / "fake"});
  if (!transfers && !viewer && !text && !fileinfo && !version) {
    // Something to see in the listing: a folder and files of a few kinds, one to select.
    fake.add_folder("", "Projects");
    fake.add_file("", "Board report.pdf", 48213, "application/pdf");
    fake.add_file("", "Budget 2025.xlsx", 20480,
                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    fake.add_file("", "notes.txt", 812, "text/plain");
  }
  if (text) {
    for (const TextItem& item : text_items()) {
      const std::string bytes = item.text;
      const std::string id = fake.add_file("", item.name, bytes.size(), item.type);
      if (fake.viewer().seed({{"node", id}, {"bytes", testing::to_base64(bytes)}})) return 1;
    }
  }
  if (fileinfo) {
    const std::string bytes(kInfoText);
    const std::string id = fake.add_file("", "notes.txt", bytes.size(), "text/plain");
    if (fake.viewer().seed({{"node", id}, {"bytes", testing::to_base64(bytes)}})) return 1;
  }
  std::string draft_id;
  if (version) {
    // Downloadable, with its digest, so that the save is a version of this file.
    const std::string bytes(kDraftText);
    draft_id = fake.add_file("", "Draft.txt", bytes.size(), "text/plain");
    fake.downloads().add_file(draft_id, bytes);
    fake.api_state().update_node(
        draft_id, [&](testing::FakeNode& n) { n.sha256 = testing::sha256_of(bytes); });
  }
  if (viewer) {
    const std::string pdf = pdf_bytes();
    const std::string id = fake.add_file("", "pages.pdf", pdf.size(), "application/pdf");
    if (fake.viewer().seed({{"node", id}, {"bytes", testing::to_base64(pdf)}})) return 1;
  }

  const std::string home_text = home.string();
  const EnvLookup env = [&home_text](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_text;
    return std::nullopt;
  };
  const Result<AppDirs> dirs = app_dirs(env);
  const std::optional<Url> base = parse_url(fake.base_url());
  if (!dirs || !base) return 1;

  http::TransportOptions transport;
  transport.ca_file = fake.ca_file();
  for (const std::string& entry : fake.connect_to()) transport.connect_to.push_back(entry);
  auto upstream = make_upstream(*base, http::make_curl_client, system_clock(), transport);
  if (!upstream) {
    std::cerr << "orvanta-real-window: " << upstream.error() << "\n";
    return 1;
  }

  Result<std::unique_ptr<shell::Shell>> gtk = shell::Shell::create();
  if (!gtk) {
    std::cerr << "orvanta-real-window: " << gtk.error() << "\n";
    return 1;
  }
  std::string inbox_id;
  std::unique_ptr<DropDrag> drag;
  if (drop || fileinfo) {
    bool xtest = false;
#if ORVANTA_REAL_WINDOW_XTEST
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    xtest = GDK_IS_X11_DISPLAY(gdk_display_get_default()) &&
            XTestQueryExtension(gdk_x11_display_get_xdisplay(gdk_display_get_default()),
                                &event_base, &error_base, &major, &minor);
#endif
    if (!xtest) return testing::missing_tool("an X11 display with the XTest extension");
  }
  if (drop) {
    inbox_id = fake.add_folder("", "Inbox");
    const fs::path dropped = scratch.path() / "dropped";
    for (const DropItem& item : drop_items()) {
      fs::create_directories((dropped / item.rel).parent_path());
      std::ofstream(dropped / item.rel, std::ios::binary) << item.bytes;
    }
    std::vector<std::string> uris;
    for (const char* top : kDropTop) {
      gchar* uri = g_filename_to_uri((dropped / top).c_str(), nullptr, nullptr);
      uris.emplace_back(uri);
      g_free(uri);
    }
    drag = std::make_unique<DropDrag>(std::move(uris));
    drag->make_source();
  }

  std::vector<std::string> chosen_paths;
  if (choose) {
    const fs::path folder = scratch.path() / "chosen";
    fs::create_directories(folder);
    for (const DropItem& item : chosen_items()) {
      std::ofstream(folder / item.rel, std::ios::binary) << item.bytes;
      chosen_paths.push_back((folder / item.rel).string());
    }
  }
  if (folder) {
    inbox_id = fake.add_folder("", "Inbox");
    const fs::path picked = scratch.path() / "picked";
    for (const DropItem& item : folder_items()) {
      fs::create_directories((picked / item.rel).parent_path());
      std::ofstream(picked / item.rel, std::ios::binary) << item.bytes;
    }
    chosen_paths.push_back((picked / "Album").string());
  }
  ChoosingWindowOpener choosing_adapter(**gtk, chosen_paths, folder);

  testing::RecordingNotifier notifier;
  testing::RecordingDock dock;
  testing::RecordingInhibitor inhibitor;
  testing::RecordingOpener opener;  // stands in for the desktop's default apps
  testing::MemoryKeyStores key_stores;
  shell::WindowOpener shell_adapter(**gtk);
  Runtime runtime(2, 4);

  App app;
  app.platform.notifier = &notifier;
  app.platform.dock = &dock;
  app.platform.windows = &(*gtk)->windows();
  app.platform.shell =
      choose || folder ? static_cast<platform::Shell*>(&choosing_adapter) : &shell_adapter;
  app.platform.power = &inhibitor;
  app.platform.key_stores = &key_stores;
  if (transfers || version) app.platform.opener = &opener;
  if (drop || choose || folder) app.platform.drag_source = &(*gtk)->drag_source();
  app.runtime = &runtime;
  app.upstream = std::move(*upstream);
  // Downloads land below the home given here, never in the real user's.
  app.downloads = std::make_shared<Downloads>(
      env, [home_text]() -> std::optional<std::string> { return home_text; });

  auto config = make_app_config();
  if (!config) return 1;
  app.config = std::make_shared<const AppConfig>(std::move(*config));

  Outcome outcome;
  const std::string pilot =
      transfers  ? transfers_pilot(fake.default_user().email, fake.default_user().password)
      : viewer   ? viewer_pilot(fake.default_user().email, fake.default_user().password)
      : drop     ? drop_pilot(fake.default_user().email, fake.default_user().password)
      : choose   ? chooser_pilot(fake.default_user().email, fake.default_user().password)
      : text     ? text_pilot(fake.default_user().email, fake.default_user().password)
      : folder   ? folder_pilot(fake.default_user().email, fake.default_user().password)
      : fileinfo ? fileinfo_pilot(fake.default_user().email, fake.default_user().password)
      : version  ? version_pilot(fake.default_user().email, fake.default_user().password)
                 : autopilot(fake.default_user().email, fake.default_user().password);
  shell::Shell& window_shell = **gtk;
  const std::shared_ptr<platform::MainThread> main_thread = window_shell.main_thread();

  std::mutex routes_mutex;
  int from_disk = 0;     // uploads the host read from disk, each on its own
  int disk_batches = 0;  // batches of small files the host read from disk
  int page_bytes = 0;    // small-file batches and chunks the page sent itself
  std::atomic<int> with_origin{0};
  std::mutex foreign_mutex;
  std::vector<std::string> foreign;
  std::function<void(Reply)> shown_reply;
  WindowFit fitted;
  std::function<void()> take_snapshot = [&] {
    if (fit) fitted = window_fit();
    outcome.snapshot_saved = save_screen(snapshot);
    shown_reply(Reply{outcome.snapshot_saved ? 204 : 500, {}, {}});
  };

  window_shell.set_request_handler([&](Request request, std::function<void(Reply)> done) {
    if (request.method == "POST" && request.path == kShownPath) {
      // The web view paints in its own process; the X window shows the new frame a little
      // after the page's own frame callbacks ran.
      shown_reply = std::move(done);
      main_thread->post([&] {
        g_timeout_add(
            kPaintSettleMs,
            [](gpointer data) noexcept -> gboolean {
              guarded("snapshot", [data] { (*static_cast<std::function<void()>*>(data))(); });
              return G_SOURCE_REMOVE;
            },
            &take_snapshot);
      });
      return;
    }
    if (drop && request.method == "POST" && request.path == kDragPath) {
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      main_thread->post([&drag, reply] { (*reply)(Reply{drag->start() ? 204 : 500, {}, {}}); });
      return;
    }
    if (fileinfo && request.method == "POST" && request.path == kClickPath) {
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      auto point = std::make_shared<nlohmann::json>(nlohmann::json::parse(
          std::string(request.body.data(), request.body.size()), nullptr, false));
      main_thread->post([reply, point] {
        click_in_view(*point, [reply](bool clicked) {
          (*reply)(Reply{clicked ? 204 : 500, {}, {}});
        });
      });
      return;
    }
    if (version && request.method == "POST" && request.path == kSavePath) {
      // The other app saves its file: the checked-out copy handed to it gets other bytes.
      const std::vector<std::string> opened = opener.opened();
      bool saved = false;
      if (opened.size() == 1) {
        std::ofstream copy(opened[0], std::ios::binary | std::ios::trunc);
        copy << saved_draft();
        saved = static_cast<bool>(copy.flush());
      }
      done(Reply{saved ? 204 : 500, {}, {}});
      return;
    }
    if ((text || fileinfo) && request.method == "POST" && request.path == kInkPath) {
      // Measured once the web view's frame has reached the screen, as for the snapshot.
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      auto rect = std::make_shared<nlohmann::json>(nlohmann::json::parse(
          std::string(request.body.data(), request.body.size()), nullptr, false));
      main_thread->post([reply, rect] {
        auto* measure = new std::function<void()>([reply, rect] {
          (*reply)(json_response(200, {{"ink", ink_in(*rect)}}));
        });
        g_timeout_add(
            kPaintSettleMs,
            [](gpointer data) noexcept -> gboolean {
              auto* run = static_cast<std::function<void()>*>(data);
              guarded("ink", [run] { (*run)(); });
              delete run;
              return G_SOURCE_REMOVE;
            },
            measure);
      });
      return;
    }
    if (folder && request.method == "POST" && request.path == kFolderPath) {
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      main_thread->post([reply] {
        const bool clicked =
            real_window::run_in_view("document.getElementById('up-folder').click()");
        (*reply)(Reply{clicked ? 204 : 500, {}, {}});
      });
      return;
    }
    if (choose && request.method == "POST" && request.path == kChoosePath) {
      // Script the host runs in the page counts as the person's action, as a click does.
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      main_thread->post([reply] {
        const bool clicked =
            real_window::run_in_view("document.getElementById('file-input').click()");
        (*reply)(Reply{clicked ? 204 : 500, {}, {}});
      });
      return;
    }
    if (request.path.starts_with("/__ingest/")) {
      std::lock_guard lock(routes_mutex);
      if (request.path == "/__ingest/from-disk")
        ++disk_batches;
      else if (request.path.ends_with("/from-disk"))
        ++from_disk;
      else if (request.path.starts_with("/__ingest/small") || request.method == "PUT")
        ++page_bytes;
    }
    if (request.method == "POST" && request.path == kDonePath) {
      const std::string body(request.body.data(), request.body.size());
      const nlohmann::json report = nlohmann::json::parse(body, nullptr, false);
      outcome.ok = report.is_object() && report.value("ok", false);
      outcome.detail = report.is_object() ? report.dump() : body;
      if (report.is_object()) outcome.report = report;
      outcome.reported = true;
      done(Reply{204, {}, {}});
      main_thread->post([&] { window_shell.quit(); });
      return;
    }
    // The host refuses /__ and /api/ requests from other origins; the page's own must carry
    // the app's origin or none, and never a cross-site fetch mark.
    if (request.path.starts_with("/__") || request.path.starts_with("/api/")) {
      const auto origin = find_header(request.headers, "origin");
      const auto site = find_header(request.headers, "sec-fetch-site");
      if (origin) ++with_origin;
      if ((origin && *origin != "orvanta://localhost") || (site && *site == "cross-site")) {
        std::lock_guard lock(foreign_mutex);
        foreign.push_back(request.method + " " + request.path + " origin " +
                          std::string(origin.value_or("-")) + " site " +
                          std::string(site.value_or("-")));
      }
    }
    const bool page = request.method == "GET" && request.path == "/";
    handle_scheme_request(app, std::move(request), [done, page, &pilot](Reply reply) {
      if (page) real_window::with_pilot(reply, pilot);
      done(std::move(reply));
    });
  });

  if (auto ready = setup_app(app, SetupInputs{*dirs, app.config->version, "", "Test Mac"});
      !ready) {
    std::cerr << "orvanta-real-window: setup failed: " << ready.error() << "\n";
    return 1;
  }
  g_timeout_add_seconds(
      kTimeoutSeconds,
      [](gpointer shell_ptr) noexcept -> gboolean {
        guarded("time-out", [shell_ptr] {
          std::cerr << "orvanta-real-window: no report after " << kTimeoutSeconds << " s\n";
          static_cast<shell::Shell*>(shell_ptr)->quit();
        });
        return G_SOURCE_REMOVE;
      },
      &window_shell);

  window_shell.run();
  runtime.stop();
  for (const std::string& line : foreign)
    std::cerr << "orvanta-real-window: foreign request " << line << "\n";
  bool passed = outcome.reported && outcome.ok && outcome.snapshot_saved && foreign.empty();
  if (transfers && passed) {
    // Encrypted here: no staging URL was asked for; and the saved copy is the uploaded one.
    if (!fake.requests(testing::Endpoint::api, "/api/upload-url").empty()) {
      std::cerr << "orvanta-real-window: a file went up the staging way\n";
      passed = false;
    }
    std::ifstream saved(home / "Downloads" / "blob.bin", std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
    if (got != blob_bytes()) {
      std::cerr << "orvanta-real-window: Downloads/blob.bin holds " << got.size()
                << " bytes, not the " << kBlobSize << " uploaded\n";
      passed = false;
    }
    // The file opened in its app is the checked-out copy of note.txt.
    const std::vector<std::string> opened = opener.opened();
    std::string handed;
    if (opened.size() == 1) {
      std::ifstream copy(opened[0], std::ios::binary);
      handed.assign(std::istreambuf_iterator<char>(copy), std::istreambuf_iterator<char>());
    }
    if (opened.size() != 1 || fs::path(opened[0]).filename() != "note.txt" || handed != "note\n") {
      std::cerr << "orvanta-real-window: " << opened.size() << " files opened in their app, not "
                << "the checked-out note.txt\n";
      passed = false;
    }
  }
  if (drop && passed) {
    // Each dropped file is in the fake, verified (the digest of what finalising decrypted),
    // under the folder it was dropped into, and nothing went the staging way.
    if (!fake.requests(testing::Endpoint::api, "/api/upload-url").empty()) {
      std::cerr << "orvanta-real-window: a dropped file went up the staging way\n";
      passed = false;
    }
    const nlohmann::json ids = outcome.report.value("ids", nlohmann::json::object());
    const std::string notes = outcome.report.value("notes", std::string());
    const std::optional<testing::FakeNode> notes_node = fake.node(notes);
    if (!notes_node || notes_node->parent != inbox_id || notes_node->type != "folder") {
      std::cerr << "orvanta-real-window: the dropped folder is not inside Inbox\n";
      passed = false;
    }
    for (const DropItem& item : drop_items()) {
      const std::string rel = item.rel;
      const std::optional<testing::FakeNode> node = ids.contains(rel) && ids[rel].is_string()
                                                        ? fake.node(ids[rel].get<std::string>())
                                                        : std::nullopt;
      const std::string parent = rel.find('/') == std::string::npos ? inbox_id : notes;
      if (!node || node->parent != parent || node->sha256 != testing::sha256_of(item.bytes) ||
          node->size != item.bytes.size()) {
        std::cerr << "orvanta-real-window: " << rel << " is not held, verified, under "
                  << (parent == inbox_id ? "Inbox" : "Inbox/Notes") << "\n";
        passed = false;
      }
    }
  }
  if (choose && passed) {
    // The page only followed the host, which read each chosen file from disk; the fake holds
    // each, verified, at the top.
    std::lock_guard lock(routes_mutex);
    if (choosing_adapter.asked() != 1 || from_disk != 1 || disk_batches != 1 || page_bytes != 0 ||
        !fake.requests(testing::Endpoint::api, "/api/upload-url").empty()) {
      std::cerr << "orvanta-real-window: the chooser was asked " << choosing_adapter.asked()
                << " times; " << from_disk << " files read from disk alone, " << disk_batches
                << " batches of small ones, " << page_bytes << " pieces sent by the page\n";
      passed = false;
    }
    const nlohmann::json ids = outcome.report.value("ids", nlohmann::json::object());
    for (const DropItem& item : chosen_items()) {
      const std::string rel = item.rel;
      const std::optional<testing::FakeNode> node = ids.contains(rel) && ids[rel].is_string()
                                                        ? fake.node(ids[rel].get<std::string>())
                                                        : std::nullopt;
      if (!node || node->sha256 != testing::sha256_of(item.bytes) ||
          node->size != item.bytes.size()) {
        std::cerr << "orvanta-real-window: " << rel << " is not held, verified\n";
        passed = false;
      }
    }
  }
  if (folder && passed) {
    // The chooser was asked once, for a folder; the host walked it from disk (its three small
    // files in one batch) and the page sent no bytes; the fake holds each file, verified, where
    // the folder's tree puts it in Inbox.
    std::lock_guard lock(routes_mutex);
    if (choosing_adapter.asked() != 1 || choosing_adapter.asked_for_folder() != 1 ||
        from_disk != 0 || disk_batches != 1 || page_bytes != 0 ||
        !fake.requests(testing::Endpoint::api, "/api/upload-url").empty()) {
      std::cerr << "orvanta-real-window: the chooser was asked " << choosing_adapter.asked()
                << " times (" << choosing_adapter.asked_for_folder() << " for a folder); "
                << from_disk << " files read from disk alone, " << disk_batches
                << " batches of small ones, " << page_bytes << " pieces sent by the page\n";
      passed = false;
    }
    const nlohmann::json ids = outcome.report.value("ids", nlohmann::json::object());
    const std::string album = outcome.report.value("album", std::string());
    const std::string inner = outcome.report.value("inner", std::string());
    const std::optional<testing::FakeNode> album_node = fake.node(album);
    const std::optional<testing::FakeNode> inner_node = fake.node(inner);
    if (!album_node || album_node->parent != inbox_id || !inner_node ||
        inner_node->parent != album) {
      std::cerr << "orvanta-real-window: the chosen folder's tree is not Inbox/Album/Inner\n";
      passed = false;
    }
    for (const DropItem& item : folder_items()) {
      const std::string rel = item.rel;
      const std::optional<testing::FakeNode> node = ids.contains(rel) && ids[rel].is_string()
                                                        ? fake.node(ids[rel].get<std::string>())
                                                        : std::nullopt;
      const std::string parent = rel.starts_with("Album/Inner/") ? inner : album;
      if (!node || node->parent != parent || node->sha256 != testing::sha256_of(item.bytes) ||
          node->size != item.bytes.size()) {
        std::cerr << "orvanta-real-window: " << rel << " is not held, verified, in its folder\n";
        passed = false;
      }
    }
  }
  if (version && passed) {
    // The save went up as a version of the same file, once, and the service holds its bytes.
    const std::string draft = saved_draft();
    const std::optional<testing::FakeNode> node = fake.node(draft_id);
    std::size_t versions = 0;
    for (const testing::LoggedRequest& r :
         fake.requests(testing::Endpoint::api, "/api/files/" + draft_id + "/versions"))
      versions += r.method == "POST" ? 1 : 0;
    if (!node || node->size != draft.size() || node->sha256 != testing::sha256_of(draft) ||
        versions != 1) {
      std::cerr << "orvanta-real-window: the service holds " << (node ? node->size : 0)
                << " bytes of Draft.txt after " << versions << " versions saved, not the "
                << draft.size() << " bytes saved once\n";
      passed = false;
    }
  }
  if (fit) {
    // The window and its frame lie inside the work area, at least at the minimum size.
    const GdkRectangle& f = fitted.frame;
    const GdkRectangle& a = fitted.area;
    std::cout << "window " << fitted.width << " x " << fitted.height << ", frame " << f.width
              << " x " << f.height << " at " << f.x << "," << f.y << "; work area " << a.width
              << " x " << a.height << " at " << a.x << "," << a.y << "\n";
    if (a.width <= 0 || fitted.width < 900 || fitted.height < 600 || f.x < a.x || f.y < a.y ||
        f.x + f.width > a.x + a.width || f.y + f.height > a.y + a.height) {
      std::cerr << "orvanta-real-window: the window does not fit the work area\n";
      passed = false;
    }
  }
  const char* what =
      fit        ? "signed in, the window within the screen's work area"
      : fileinfo ? "signed in, File info chosen in a row's menu with the pointer, its details drawn"
      : version  ? "signed in, a version saved in another app shown in its row"
      : text     ? "signed in, a text, a source and an HTML file drawn in the viewer as text"
      : folder ? "signed in, a folder chosen in the chooser's folder mode, walked and secured with "
                 "its tree"
      : choose ? "signed in, two files chosen in the file chooser, read from disk and secured"
      : drop   ? "signed in, two files and a folder dragged onto the page, secured under Inbox"
      : transfers ? "signed in, uploaded a folder encrypted, downloaded a file back, opened one"
      : viewer    ? "signed in, a PDF drawn in the viewer"
                  : "signed in, main page shown, signed out";
  std::cout << "real window: " << (passed ? what : "failed") << " " << outcome.detail << "\n"
            << with_origin.load()
            << " requests to /__ and /api/ carried the app's origin\nsnapshot: "
            << snapshot.string() << std::endl;
  return passed ? 0 : 1;
}
