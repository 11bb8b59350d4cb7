/*
 * Picks the application icons out of the embedded icon blobs. PNG sizes are read from the "{n}x"
 * folder name and the results sorted by size. The raw RGBA icon is found by its exact name, and an
 * empty span is returned when it is absent.
 */
#include "assets/icons.h"

#include <algorithm>
#include <charconv>

#include "assets/embedded.h"

namespace orvanta {

std::vector<IconImage> app_icon_pngs() {
  std::vector<IconImage> out;
  constexpr std::string_view prefix = "hicolor/";
  for (const auto& blob : embedded::icons()) {
    if (!blob.name.starts_with(prefix) || !blob.name.ends_with(".png")) continue;
    // "hicolor/{n}x{n}/apps/..."
    const std::string_view rest = blob.name.substr(prefix.size());
    int size = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
    // "hicolor/48x48/..." gives 48; "hicolor/scalable/..." fails to parse, and a number not
    // followed by 'x' is skipped.
    if (error != std::errc() || end == rest.data() + rest.size() || *end != 'x') continue;
    out.push_back({size, blob.name, blob.bytes});
  }
  std::ranges::sort(out, {}, &IconImage::size);
  return out;
}

std::span<const unsigned char> app_icon_rgba() {
  for (const auto& blob : embedded::icons()) {
    if (blob.name == "32x32.rgba") return blob.bytes;
  }
  return {};
}

}  // namespace orvanta
