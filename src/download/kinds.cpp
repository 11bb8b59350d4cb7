/*
 * Derives a lower-case kind from a file name and checks it against two tables: the preview
 * extensions of the Quick Look types and a local list of kinds that run code. Both checks share
 * one linear lookup.
 */
#include "download/kinds.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "quicklook/quicklook_types.h"

namespace orvanta {
namespace {

// The Mac's kinds that run code, then Linux's: desktop entries, self-running images and
// installers, and package and app-store bundles that install software when opened.
constexpr std::array<std::string_view, 59> kCodeKinds = {
    "app",     "command",      "tool",      "sh",       "bash",     "zsh",      "csh",    "ksh",
    "fish",    "pkg",          "mpkg",      "dmg",      "terminal", "workflow", "action", "scpt",
    "scptd",   "applescript",  "jar",       "prefpane", "kext",     "plugin",   "bundle", "webloc",
    "inetloc", "fileloc",      "url",       "py",       "pyw",      "pl",       "rb",     "exe",
    "bat",     "cmd",          "msi",       "ps1",      "vbs",      "jnlp",     "osax",   "service",
    "appex",   "mobileconfig", "docm",      "dotm",     "xlsm",     "xltm",     "xlam",   "pptm",
    "potm",    "ppsm",         "ppam",      "svg",      "desktop",  "appimage", "run",    "deb",
    "rpm",     "snap",         "flatpakref"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view kind) {
  // An empty kind is refused first, so a name without an extension is neither a preview nor a code
  // kind.
  return !kind.empty() && std::find(table.begin(), table.end(), kind) != table.end();
}

}  // namespace

std::string file_kind(std::string_view name) {
  // Only the text after the last slash counts, so "v1.2/readme" gets no kind.
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // "dir/.profile" has its dot at 0 and gets no kind; "notes." yields an empty kind too.
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool is_preview_kind(std::string_view kind) {
  return contains(kQuickLookExtensions, kind);
}

bool is_code_kind(std::string_view kind) {
  return contains(kCodeKinds, kind);
}

}  // namespace orvanta
