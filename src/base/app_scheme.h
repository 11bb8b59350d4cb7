// The app's own URL scheme and origin: the pages, their scripts and the host's routes live
// under orvanta://localhost/.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// A literal, so kAppScheme.data() is a NUL-terminated C string for the C APIs.
inline constexpr std::string_view kAppScheme = "orvanta";
inline constexpr std::string_view kAppHost = "localhost";

// "orvanta://localhost": what the pages' requests name as their origin
inline std::string app_origin() {
  return std::string(kAppScheme) + "://" + std::string(kAppHost);
}

// "orvanta://localhost/"
inline std::string local_origin() {
  return app_origin() + "/";
}

}  // namespace orvanta
