// The file kinds that open in a preview window, by lower-case extension: the one list the host
// reads (the download's start checks, the previews). The page's bridge (ui/host/bridge.js,
// `quickLook`) carries the same list in the same order, and a unit test keeps the two equal.
#pragma once

#include <array>
#include <string_view>

namespace orvanta {

inline constexpr std::array<std::string_view, 21> kQuickLookExtensions = {
    "doc",  "docx", "docm",    "dotx", "rtf",  "rtfd", "odt",  "pages", "xls", "xlsx", "xlsm",
    "xltx", "ods",  "numbers", "ppt",  "pptx", "pptm", "ppsx", "potx",  "odp", "key"};

}  // namespace orvanta
