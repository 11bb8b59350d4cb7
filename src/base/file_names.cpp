#include "base/file_names.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace orvanta {
namespace {

// Trim, drop leading dots, trim again, until nothing changes: one round is not enough for
// names such as ". .x".
std::string strip_dots_and_trim(std::string text) {
  for (;;) {
    std::string next(trim_unicode(text));
    const auto dots = next.find_first_not_of('.');
    next.erase(0, dots == std::string::npos ? next.size() : dots);
    next = std::string(trim_unicode(next));
    if (next == text) return next;
    text = std::move(next);
  }
}

// Unicode's invisible format characters (general category Cf, Unicode 15.1), as closed ranges:
// bidirectional controls among them, which make a file manager show "invoice\u202Egpj.exe" as
// "invoiceexe.jpg", and zero-width marks that make two names look alike.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatCharacters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_format_character(char32_t cp) {
  for (const auto& [first, last] : kFormatCharacters) {
    if (cp < first) return false;
    if (cp <= last) return true;
  }
  return false;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = next_code_point(name, pos);
    if (is_format_character(cp)) continue;
    const bool replaced =
        cp == '/' || cp == ':' || cp == '\\' || cp < 32 || (cp >= 127 && cp <= 159);
    append_utf8(out, replaced ? U'_' : cp);
  }

  out = strip_dots_and_trim(std::move(out));
  if (out.empty()) return "download";

  if (out.size() > kMaxFileNameBytes) {
    // Cut on a character boundary at 200 bytes or just below.
    std::size_t cut = kMaxFileNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    // A cut that ends on white space would change again on a second pass.
    out = std::string(trim_unicode(out));
    if (out.empty()) return "download";
  }
  return out;
}

std::string_view mime_for_extension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTable{{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},
      {"webp", "image/webp"},
      {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mxf", "application/mxf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  const auto dot = name.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext.size() < 3 || ext.size() > 4) return {};
  for (const auto& [key, type] : kTable) {
    if (key == ext) return type;
  }
  return {};
}

}  // namespace orvanta
