// The application icon, built into the executable: the hicolor PNG set for the window's icon
// list and the 32 x 32 icon as raw pixels for the default window icon. Read-only.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace orvanta {

struct IconImage {
  int size = 0;           // width and height in pixels
  std::string_view file;  // "hicolor/32x32/apps/com.orvanta.desktop.png"
  std::span<const unsigned char> png;
};

inline constexpr int kRgbaIconSize = 32;

// Every PNG of the set, smallest first.
std::vector<IconImage> app_icon_pngs();

// The 32 x 32 icon as RGBA bytes, rows from the top (4,096 bytes).
std::span<const unsigned char> app_icon_rgba();

}  // namespace orvanta
