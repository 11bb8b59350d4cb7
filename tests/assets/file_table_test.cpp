/*
 * Checks the embedded file table against the source tree: that it holds exactly the expected page
 * files, that each one unpacks to the bytes the build took it from, how names are matched, and
 * that damaged stored data reads as missing. It also checks the host texts against ui/host or
 * their joined copies. Last, it checks that each embedded icon is a PNG whose header width equals
 * its declared size.
 */
#include "assets/file_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "assets/embedded.h"
#include "assets/icons.h"
#include "fakes/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The source tree, from the build: __FILE__ may be relative to the build folder, and the tests
// run from another folder.
const fs::path kRoot = ORVANTA_SOURCE_ROOT;

// The files the build joins from section files (cmake/EmbedUi.cmake), as joined.
const fs::path kJoined = ORVANTA_JOINED_UI_DIR;

// Where the build took a table file from: ui/, the joined files, or the pinned PDF library in
// node_modules.
fs::path source_of(std::string_view name) {
  // A joined file wins over ui/. substr(1) drops the table name's leading slash so the path joins
  // under the folder.
  if (fs::exists(kJoined / name.substr(1))) return kJoined / name.substr(1);
  const fs::path pdfjs = kRoot / "node_modules" / "pdfjs-dist";
  if (name == "/vendor/pdfjs/LICENSE") return pdfjs / "LICENSE";
  // substr(14) drops the 14 characters of "/vendor/pdfjs/", so "/vendor/pdfjs/pdf.min.mjs" maps to
  // build/pdf.min.mjs in the package.
  if (name.starts_with("/vendor/pdfjs/")) return pdfjs / "build" / name.substr(14);
  return kRoot / "ui" / name.substr(1);
}

// Views the text's bytes in place, so each string must outlive any table built on the span.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Finds the stored, still packed, entry by exact name in the embedded list.
const embedded::Blob& stored(std::string_view name) {
  const auto files = embedded::ui_files();
  const auto it = std::ranges::find(files, name, &embedded::Blob::name);
  EXPECT_NE(it, files.end()) << name;
  return *it;
}

TEST(FileTable, HoldsTheTenFilesOfThePages) {
  const std::vector<std::string_view> names = FileTable().names();
  const std::set<std::string_view> got(names.begin(), names.end());
  // Equal sizes mean names() lists no name twice.
  EXPECT_EQ(got.size(), names.size());
  EXPECT_EQ(got,
            (std::set<std::string_view>{
                "/index.html", "/mfa.html", "/recover.html", "/security.html", "/licenses.html",
                "/orvanta-client.js", "/world-map.js", "/vendor/pdfjs/pdf.min.mjs",
                "/vendor/pdfjs/pdf.worker.min.mjs", "/vendor/pdfjs/LICENSE"}));
}

TEST(FileTable, EveryFileUnpacksToItsSourceBytes) {
  const FileTable table;
  for (std::string_view name : table.names()) {
    const std::optional<std::string> bytes = table.lookup(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_TRUE(*bytes == read_file(source_of(name))) << name;
  }
  // The PDF library is the pinned 6.5.438 build.
  EXPECT_EQ(table.lookup("/vendor/pdfjs/pdf.worker.min.mjs")->size(), 1'271'915u);
  EXPECT_EQ(table.lookup("/vendor/pdfjs/pdf.min.mjs")->size(), 474'284u);
}

TEST(FileTable, NamesMatchExactlyWithOrWithoutTheLeadingSlash) {
  const FileTable table;
  const std::string mfa = read_file(source_of("/mfa.html"));
  EXPECT_EQ(table.lookup("/mfa.html"), mfa);
  EXPECT_EQ(table.lookup("mfa.html"), mfa);
  EXPECT_EQ(table.lookup("vendor/pdfjs/LICENSE"), read_file(source_of("/vendor/pdfjs/LICENSE")));
  // Only the exact name, with one leading slash or none, matches. A different case, a trailing
  // space, a doubled slash, a dot segment, a host file or the ui/ prefix all miss.
  for (std::string_view missing :
       {"", "/", "/MFA.html", "mfa", "/mfa.html ", "//mfa.html", "/./mfa.html", "/host/lock.html",
        "host/shim.js", "/ui/mfa.html"}) {
    EXPECT_FALSE(table.lookup(missing)) << missing;
  }
}

TEST(FileTable, AFileThatDoesNotDecodeCountsAsMissing) {
  const auto real = stored("/mfa.html").bytes;
  const std::string whole(reinterpret_cast<const char*>(real.data()), real.size());
  // The test feeds half the real stream, the stream with an extra byte after its end, bytes that
  // are no stream, and no bytes at all; only the untouched copy may unpack.
  const std::string cut = whole.substr(0, whole.size() / 2);
  const std::string trailing = whole + "x";
  const std::string garbage = "\xff\xff\xff\xff\xff\xff\xff\xff";
  const std::string empty;
  const std::vector<embedded::Blob> files{
      {"/whole.html", bytes_of(whole)},       {"/cut.html", bytes_of(cut)},
      {"/trailing.html", bytes_of(trailing)}, {"/garbage.html", bytes_of(garbage)},
      {"/empty.html", bytes_of(empty)},
  };
  const FileTable table(files);
  EXPECT_EQ(table.lookup("whole.html"), read_file(source_of("/mfa.html")));
  for (std::string_view name : {"cut.html", "trailing.html", "garbage.html", "empty.html"}) {
    EXPECT_FALSE(table.lookup(name)) << name;
  }
}

TEST(FileTable, LargeFilesGrowTheOutputBuffer) {
  // The worker module unpacks to about four times its stored size and more.
  const auto worker = stored("/vendor/pdfjs/pdf.worker.min.mjs").bytes;
  const std::optional<std::string> bytes = brotli_decompress(worker);
  ASSERT_TRUE(bytes);
  EXPECT_GT(bytes->size(), worker.size() * 4);
}

TEST(HostTexts, AreTheFilesOfUiHost) {
  // The bridge is joined from its sections; the template is what ui/host holds.
  EXPECT_TRUE(fs::exists(kJoined / "host" / "bridge.js"));
  std::set<std::string_view> names;
  for (const auto& text : embedded::host_texts()) {
    names.insert(text.name);
    const std::string bytes(reinterpret_cast<const char*>(text.bytes.data()), text.bytes.size());
    const fs::path joined = kJoined / "host" / text.name;
    // A text the build joined from sections is compared with the joined file; any other is
    // compared with its ui/host source.
    const fs::path source = fs::exists(joined) ? joined : kRoot / "ui" / "host" / text.name;
    EXPECT_EQ(bytes, read_file(source)) << text.name;
  }
  EXPECT_EQ(names, (std::set<std::string_view>{"bridge.js", "lock.html", "shim.js"}));
}

TEST(Icons, EveryHicolorSizeIsAPngOfThatSize) {
  const std::vector<IconImage> icons = app_icon_pngs();
  std::vector<int> sizes;
  for (const IconImage& icon : icons) {
    sizes.push_back(icon.size);
    // At least 24 bytes keeps the reads of bytes 16 to 19 inside the image.
    ASSERT_GE(icon.png.size(), 24u);
    constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), icon.png.begin()))
        << icon.file;
    // IHDR width, big-endian, right after the signature and the chunk header.
    const unsigned width =
        (icon.png[16] << 24) | (icon.png[17] << 16) | (icon.png[18] << 8) | icon.png[19];
    EXPECT_EQ(width, static_cast<unsigned>(icon.size)) << icon.file;
  }
  // Every size must be present, in this order, smallest first.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256, 512}));
  // 32 by 32 pixels at 4 bytes each makes 4096 bytes of raw pixels.
  EXPECT_EQ(app_icon_rgba().size(), 32u * 32u * 4u);
}

}  // namespace
}  // namespace orvanta
