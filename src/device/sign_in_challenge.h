// The text a device signs to sign in: the product's fixed label, the device id, ':' and the
// service's random part. Shared with the test service, so both sides read it the same way.
// Header-only and free of our other headers for that reason.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

inline constexpr std::string_view kSignInPrefix = "orvanta-desktop-sign-in-v1";
inline constexpr char kSignInSeparator = ':';
static_assert(kSignInPrefix.size() == 26);

// The start that a challenge for device_id must have, exactly.
inline std::string sign_in_challenge_start(std::string_view device_id) {
  std::string start(kSignInPrefix);
  start += device_id;
  start += kSignInSeparator;
  return start;
}

// Whether challenge was made for device_id: the prefix, the whole id, then the separator, so
// a challenge for "abcd" never passes for "abc".
inline bool challenge_is_for(std::string_view challenge, std::string_view device_id) {
  return !device_id.empty() && challenge.starts_with(sign_in_challenge_start(device_id));
}

}  // namespace orvanta
