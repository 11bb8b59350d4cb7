/*
 * Opens a file preview as a top-level window. A ".pdf" extension, in any case, becomes a
 * poppler-drawn drawing area; anything else is loaded as an image. The view sits in a scrolled
 * window. The returned `GtkPreviewWindow` keeps its own reference to the window. A `PdfPages` is
 * shared by the area's "draw" and "size-allocate" handlers and freed with the draw handler. The
 * size handler keeps the area's requested height equal to all pages at the current scale, so the
 * scroller spans every page.
 */
#include "platform/linux/preview_windows_gtk.h"

#include <gtk/gtk.h>
#include <poppler.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {

namespace {

constexpr int kPreviewWidth = 980;
constexpr int kPreviewHeight = 720;
constexpr double kPageGap = 12;

// The pages of one PDF, drawn to the width of the drawing area.
struct PdfPages {
  GObjectPtr<PopplerDocument> document;
  std::vector<GObjectPtr<PopplerPage>> pages;

  // Scales so the widest page fills the width minus both gaps. For example, a width of 980 with
  // the widest page 612 points gives (980 − 24) / 612 ≈ 1.56. `widest` starts at 1 so no pages
  // cannot divide by zero, and the scale never drops below 0.1.
  double scale_for(double width) const {
    double widest = 1;
    for (const auto& page : pages) {
      double w = 0, h = 0;
      poppler_page_get_size(page.get(), &w, &h);
      widest = std::max(widest, w);
    }
    return std::max(0.1, (width - 2 * kPageGap) / widest);
  }

  // A gap above each page and after the last. For example, two 792-point pages at scale 1 give 12
  // + 804 + 804 = 1620.
  int height_at(double scale) const {
    double total = kPageGap;
    for (const auto& page : pages) {
      double w = 0, h = 0;
      poppler_page_get_size(page.get(), &w, &h);
      total += h * scale + kPageGap;
    }
    return static_cast<int>(total);
  }
};

// Paints a grey background, then each page on white, one below the other.
gboolean draw_pages(GtkWidget* area, cairo_t* cr, gpointer data) noexcept {
  const auto* pdf = static_cast<const PdfPages*>(data);
  const double width = gtk_widget_get_allocated_width(area);
  const double scale = pdf->scale_for(width);
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  cairo_paint(cr);
  double y = kPageGap;
  for (const auto& page : pdf->pages) {
    double w = 0, h = 0;
    poppler_page_get_size(page.get(), &w, &h);
    // Centred, but never closer than one gap to the left edge, even for a page wider than the
    // area.
    const double x = std::max(kPageGap, (width - w * scale) / 2);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    // After scaling, page coordinates are in PDF points, which is what `poppler_page_render` draws
    // in.
    cairo_scale(cr, scale, scale);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    poppler_page_render(page.get(), cr);
    cairo_restore(cr);
    y += h * scale + kPageGap;
  }
  // `FALSE` lets other draw handlers run as well.
  return FALSE;
}

void size_pages(GtkWidget* area, GdkRectangle* allocation, gpointer data) noexcept {
  const auto* pdf = static_cast<const PdfPages*>(data);
  const int wanted = pdf->height_at(pdf->scale_for(allocation->width));
  int current = 0;
  gtk_widget_get_size_request(area, nullptr, &current);
  // Setting the request only when it differs keeps an allocation that already fits from requesting
  // again.
  if (current != wanted) gtk_widget_set_size_request(area, -1, wanted);
}

void free_pages(gpointer data, GClosure*) noexcept {
  delete static_cast<PdfPages*>(data);
}

std::string lower_extension(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // Lowercases byte by byte, so ".PDF" matches ".pdf".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

Result<GtkWidget*> pdf_view(const std::filesystem::path& file) {
  ErrorSlot error;
  // poppler opens documents by URI, not by path.
  GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, error.out()));
  if (!uri) return fail("unreadable file path");
  GObjectPtr<PopplerDocument> document(
      poppler_document_new_from_file(uri.get(), nullptr, error.out()));
  if (!document) {
    GErrorPtr e = error.take();
    return fail(std::string("can't read the PDF: ") + (e ? e->message : "unknown error"));
  }
  // Pages that poppler does not return are skipped, so `pages` can be shorter than the page count.
  auto* pdf = new PdfPages{std::move(document), {}};
  const int count = poppler_document_get_n_pages(pdf->document.get());
  for (int i = 0; i < count; ++i) {
    if (PopplerPage* page = poppler_document_get_page(pdf->document.get(), i)) {
      pdf->pages.emplace_back(page);
    }
  }
  GtkWidget* area = gtk_drawing_area_new();
  // `free_pages` deletes `pdf` when this handler is disconnected; the size handler uses the same
  // pointer without owning it.
  g_signal_connect_data(area, "draw", G_CALLBACK(draw_pages), pdf, free_pages, GConnectFlags{});
  g_signal_connect(area, "size-allocate", G_CALLBACK(size_pages), pdf);
  return area;
}

Result<GtkWidget*> image_view(const std::filesystem::path& file) {
  ErrorSlot error;
  GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_file_at_scale(
      file.c_str(), kPreviewWidth - 20, kPreviewHeight - 20, TRUE, error.out()));
  if (!image) {
    GErrorPtr e = error.take();
    return fail(std::string("can't read the image: ") + (e ? e->message : "unknown error"));
  }
  return gtk_image_new_from_pixbuf(image.get());
}

class GtkPreviewWindow final : public PreviewWindow {
 public:
  // The extra reference keeps `window_` valid after `close` destroys it, until the destructor
  // drops it.
  explicit GtkPreviewWindow(GtkWidget* window) : window_(window) { g_object_ref_sink(window_); }
  ~GtkPreviewWindow() override {
    close();
    g_object_unref(window_);
  }
  GtkPreviewWindow(const GtkPreviewWindow&) = delete;
  GtkPreviewWindow& operator=(const GtkPreviewWindow&) = delete;

  bool visible_or_minimised() override {
    if (closed_) return false;
    if (gtk_widget_get_visible(window_)) return true;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window hidden by its close button is neither visible nor iconified, so this turns false.
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  void close() override {
    // Only the first call destroys; later calls and the destructor's call do nothing.
    if (closed_) return;
    closed_ = true;
    gtk_widget_destroy(window_);
  }

 private:
  GtkWidget* window_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<PreviewWindow>> GtkPreviewWindows::open(const std::filesystem::path& file,
                                                               const std::string& title,
                                                               bool /*no_capture*/) {
  const std::string ext = lower_extension(file);
  Result<GtkWidget*> view = ext == ".pdf" ? pdf_view(file) : image_view(file);
  // A file that cannot be read fails before any window is made.
  if (!view) return fail(view.error());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kPreviewWidth, kPreviewHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The close button hides the window; the next tick finds it gone and deletes the copy.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroller), *view);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  auto preview = std::make_unique<GtkPreviewWindow>(window);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return std::unique_ptr<PreviewWindow>(std::move(preview));
}

}  // namespace orvanta::platform::linux_shell
