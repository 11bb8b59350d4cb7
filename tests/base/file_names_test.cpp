#include "base/file_names.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeFileName, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b:c\\d.txt", "a_b_c_d.txt"},
      {"tab\there", "tab_here"},
      {"line\nbreak", "line_break"},
      {"del\x7f", "del_"},
      {"c1\xc2\x85x", "c1_x"},
      {"  ..hidden  ", "hidden"},
      {"", "download"},
      {"...", "download"},
      {".", "download"},
      {"..", "download"},
      {". .x", "x"},  // dots that come back to the front after a trim
      {". .", "download"},
      {" . . . report.pdf", "report.pdf"},
      {"\xe3\x80\x80.x", "x"},  // ideographic space counts as white space
      {"keep.dots.inside.", "keep.dots.inside."},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {std::string(300, 'a'), std::string(200, 'a')},
      {repeat("\xc3\xa9", 101), repeat("\xc3\xa9", 100)},        // 200 bytes
      {repeat("\xe2\x82\xac", 67), repeat("\xe2\x82\xac", 66)},  // 198 bytes
      {std::string(199, 'a') + " b", std::string(199, 'a')},     // no white space after a cut
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(safe_file_name(name), expected) << name;
    EXPECT_EQ(safe_file_name(safe_file_name(name)), safe_file_name(name)) << name;
    const std::string safe = safe_file_name(name);
    EXPECT_FALSE(safe.empty());
    EXPECT_LE(safe.size(), 200u);
    EXPECT_NE(safe.front(), '.');
    EXPECT_EQ(safe.find('/'), std::string::npos);
  }
}

// Bidirectional controls and the other invisible format characters (Unicode category Cf) are
// dropped and the rest of the name kept, so the name on the disk reads as it is.
TEST(SafeFileName, DropsInvisibleFormatCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invoice\u202Egpj.exe", "invoicegpj.exe"},      // right-to-left override
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},      // embeddings, pop, left-to-right override
      {"\u2066x\u2067y\u2068z\u2069.txt", "xyz.txt"},  // isolates
      {"\u200Fright\u200E\u061C.pdf", "right.pdf"},    // marks
      {"zero\u200Bwidth\u200C\u200Djoin", "zerowidthjoin"},
      {"\uFEFFbom.txt", "bom.txt"},
      {"soft\u00ADhyphen", "softhyphen"},
      {"word\u2060joiner\u2064", "wordjoiner"},
      {"tag\U000E0041\U000E007F", "tag"},
      {"\u202E.hidden", "hidden"},    // a dot that comes to the front is dropped too
      {"\u200B \u200B", "download"},  // nothing left
      {"r\u00E9sum\u00E9 \u2014 \u65E5\u672C.pdf",
       "r\u00E9sum\u00E9 \u2014 \u65E5\u672C.pdf"},  // not Cf
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(safe_file_name(name), expected) << name;
    EXPECT_EQ(safe_file_name(safe_file_name(name)), safe_file_name(name)) << name;
  }
}

TEST(MimeForExtension, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.PDF", "application/pdf"},
      {"archive.tar.gz", ""},
      {"pdf", "application/pdf"},
      {"ends.with.dot.", ""},
      {"photo.JPeG", "image/jpeg"},
      {"clip.m4v", "video/mp4"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"notes.txt", "text/plain"},
      {"data.jsonx", ""},
      {"a.js", ""},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(mime_for_extension(name), expected) << name;
  }
}

}  // namespace
}  // namespace orvanta
