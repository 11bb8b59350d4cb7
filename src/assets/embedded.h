// The files built into the executable. The build generates these tables from ui/, the pinned
// PDF library in node_modules and icons/ (cmake/EmbedUi.cmake); they are read-only and live as
// long as the process. Callable from any thread.
#pragma once

#include <span>
#include <string_view>

namespace orvanta::embedded {

struct Blob {
  std::string_view name;
  std::span<const unsigned char> bytes;
};

// The pages and scripts, each Brotli-compressed, named by their path in ui/ with a leading '/'
// ("/index.html", "/vendor/pdfjs/pdf.min.mjs").
std::span<const Blob> ui_files();

// The host's own page texts, as written in ui/host/: "shim.js", "bridge.js", "lock.html".
std::span<const Blob> host_texts();

// The application icons, as written in icons/: "hicolor/32x32/apps/com.orvanta.desktop.png",
// ..., and "32x32.rgba".
std::span<const Blob> icons();

// The build's update public key (ORVANTA_UPDATE_PUBKEY); empty when the build never updates.
std::string_view update_pubkey();

}  // namespace orvanta::embedded
