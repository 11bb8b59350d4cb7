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

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = next_code_point(name, pos);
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
