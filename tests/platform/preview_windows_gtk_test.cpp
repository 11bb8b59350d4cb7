// The preview windows for real under Xvfb: a PDF drawn in the window (its snapshot shows the
// page's black square), the close button hiding it so the next reap deletes the copy, closing
// every preview, an image, and one real office conversion of each family (a document, a
// spreadsheet, a presentation) when LibreOffice is installed.
#include "platform/linux/preview_windows_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/inline_main_thread.h"
#include "fakes/skip.h"
#include "fakes/temp_dir.h"
#include "platform/pump_until.h"
#include "platform/linux/soffice_converter.h"
#include "quicklook/previews.h"

namespace orvanta::platform::linux_shell {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::TempDir;

using orvanta::testing::InlineMainThread;

// One page, 200 x 200 points, with a black 100 x 100 square in the middle.
std::string square_pdf() {
  const std::string content = "0 0 0 rg 50 50 100 100 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

GtkWidget* window_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// The share of dark pixels in the window's drawing.
double dark_share(GtkWidget* window) {
  const int w = gtk_widget_get_allocated_width(window);
  const int h = gtk_widget_get_allocated_height(window);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  long dark = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = row[x];
      if (((p >> 16) & 255) < 40 && ((p >> 8) & 255) < 40 && (p & 255) < 40) ++dark;
    }
  }
  cairo_surface_destroy(surface);
  return w * h > 0 ? static_cast<double>(dark) / (w * h) : 0;
}

struct GtkPreviews : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  std::pair<fs::path, std::shared_ptr<PreviewCopyGuard>> copy(const std::string& name,
                                                              const std::string& bytes) {
    const fs::path folder = dir / ("look-" + std::to_string(++made));
    orvanta::testing::write_file(folder / name, bytes);
    return {folder / name, std::make_shared<PreviewCopyGuard>(folder)};
  }
  Status open(const fs::path& file, const std::string& title,
              std::shared_ptr<PreviewCopyGuard> guard) {
    auto reply = std::make_shared<PreviewReply>();
    previews->open_preview_window({file.string(), title, std::move(guard), true, reply});
    return *reply->wait();
  }

  TempDir dir;
  int made = 0;
  GtkPreviewWindows windows;
  std::shared_ptr<Previews> previews =
      std::make_shared<Previews>(std::make_shared<InlineMainThread>(), windows);
};

TEST_F(GtkPreviews, APdfIsDrawnAndClosingReapsItsCopy) {
  auto [file, guard] = copy("square.pdf", square_pdf());
  const fs::path folder = guard->folder();
  ASSERT_TRUE(open(file, "square.pdf", std::move(guard)));
  GtkWidget* window = window_titled("square.pdf");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
  while (gtk_events_pending()) gtk_main_iteration();  // the pages' size settles
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  EXPECT_EQ(w, 980);
  EXPECT_EQ(h, 720);
  // The square fills a quarter of a page drawn to the window's width: a good part of it.
  EXPECT_GT(dark_share(window), 0.05);

  previews->reap_closed_previews();  // still open
  EXPECT_TRUE(fs::exists(file));
  // The close button: the window hides, and the next tick deletes the copy.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  previews->reap_closed_previews();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(window_titled("square.pdf"), nullptr);
}

TEST_F(GtkPreviews, CloseAllClosesEveryPreview) {
  std::vector<fs::path> folders;
  for (const char* title : {"one.pdf", "two.pdf"}) {
    auto [file, guard] = copy(title, square_pdf());
    folders.push_back(guard->folder());
    ASSERT_TRUE(open(file, title, std::move(guard)));
  }
  gtk_window_iconify(GTK_WINDOW(window_titled("two.pdf")));
  previews->close_all_previews_now();
  EXPECT_EQ(window_titled("one.pdf"), nullptr);
  EXPECT_EQ(window_titled("two.pdf"), nullptr);
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder));
}

TEST_F(GtkPreviews, AnImageOpensAndABrokenFileIsRefused) {
  const fs::path png = dir / "img.png";
  {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 30);
    gdk_pixbuf_fill(pixbuf, 0x000000ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  auto [file, guard] = copy("img.png", orvanta::testing::read_file(png));
  EXPECT_TRUE(open(file, "img.png", std::move(guard)));
  EXPECT_NE(window_titled("img.png"), nullptr);

  auto [bad, bad_guard] = copy("bad.pdf", "not a pdf");
  const fs::path bad_folder = bad_guard->folder();
  const Status refused = open(bad, "bad.pdf", std::move(bad_guard));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Preview isn't available");
  EXPECT_FALSE(fs::exists(bad_folder));
  previews->close_all_previews_now();
}

// One small document through the real office suite (seconds, once), when it is installed.
// The flat (single XML file) forms of a one-cell sheet and a one-slide presentation, which
// soffice itself turns into the Office Open XML files people preview.
constexpr const char* kFlatSheet = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
  office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body>
<office:spreadsheet><table:table table:name="Totals"><table:table-row>
<table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>
<table:table-cell office:value-type="float" office:value="42"><text:p>42</text:p></table:table-cell>
</table:table-row></table:table></office:spreadsheet></office:body></office:document>
)";
constexpr const char* kFlatSlides = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
  office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body>
<office:presentation><draw:page draw:name="One"><draw:frame svg:x="2cm" svg:y="2cm"
  svg:width="20cm" svg:height="5cm"><draw:text-box><text:p>Quarterly</text:p></draw:text-box>
</draw:frame></draw:page></office:presentation></office:body></office:document>
)";

// Makes `name` (an .xlsx or .pptx) in folder from a flat file, with soffice and a profile of
// its own.
void soffice_make(const fs::path& folder, const std::string& flat_name, const std::string& flat,
                  const std::string& format) {
  orvanta::testing::write_file(folder / flat_name, flat);
  const std::string command =
      "soffice -env:UserInstallation=file://" + (folder.parent_path() / "maker-profile").string() +
      " --headless --convert-to " + format + " --outdir '" + folder.string() + "' '" +
      (folder / flat_name).string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(folder / flat_name);
}

TEST_F(GtkPreviews, ARealOfficeConversionOfEachFamily) {
  // A generous limit: a conversion with a fresh profile took over 4 minutes on a loaded machine
  // running the suite in parallel, and this checks the conversion, not its speed.
  auto converter = SofficeConverter::find(dir / "profile", std::chrono::minutes(10));
  if (!converter) ORVANTA_SKIP_WITHOUT("LibreOffice (soffice)");
  struct Case {
    std::string name;                     // the file previewed
    std::string flat_name, flat, format;  // empty flat: the bytes below are the file
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"memo.rtf", "", "", "", "{\\rtf1\\ansi {\\fs96 \\u9608? Memo}\\par}"},
      {"totals.xlsx", "totals.fods", kFlatSheet, "xlsx", ""},
      {"quarterly.pptx", "quarterly.fodp", kFlatSlides, "pptx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, guard] = copy(c.name, c.bytes);
    if (!c.flat.empty()) {
      ASSERT_NO_FATAL_FAILURE(soffice_make(guard->folder(), c.flat_name, c.flat, c.format));
      ASSERT_GT(fs::file_size(file), 0u);
    }
    auto pdf = converter->to_pdf(file, guard->folder());
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(*pdf, guard->folder() / fs::path(c.name).replace_extension(".pdf"));
    EXPECT_EQ(orvanta::testing::read_file(*pdf).rfind("%PDF", 0), 0u);
    EXPECT_TRUE(open(*pdf, c.name, std::move(guard)));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  previews->close_all_previews_now();
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
