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
