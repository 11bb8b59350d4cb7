// A file's kind, and the two tables the start of a download checks it against: kinds with a
// Quick Look preview and kinds that can run code (never opened directly). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// The extension of the name's last path component in lower case (ASCII folding): the text after
// its last dot. Empty when there is no dot, and for a name whose only dot is its first
// character (".profile").
std::string file_kind(std::string_view name);

// One of kQuickLookExtensions (quicklook/quicklook_types.h): the kinds a preview shows.
bool is_preview_kind(std::string_view kind);

// app, command, ... svg, and the kinds that run code on Linux (desktop, appimage, run, sh, deb,
// rpm, snap, flatpakref).
bool is_code_kind(std::string_view kind);

}  // namespace orvanta
