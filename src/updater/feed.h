// The update feed ("{base}/stable/latest.json") and the rules that an offered update must meet
// before it is believed: semantic versions, the feed's size and shape, the package address on
// the feed's own origin, and the facts of the signed trusted comment. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/url.h"

namespace orvanta::updater {

inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

// This build's platform entry in the feed.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-unknown";
#endif

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // the pre-release identifiers; empty for a release
};
// MAJOR.MINOR.PATCH[-pre][+build], without leading zeros; nothing otherwise.
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: <0, 0 or >0 (build metadata ignored).
int compare_versions(const Version& a, const Version& b);

// What the feed offers for this platform.
struct Offer {
  std::string version;
  std::string notes;      // empty when the feed has none
  std::string url;        // https, on the feed's origin
  std::string signature;  // Base64 of the signature text
};

// Nothing when the feed offers no newer release; an error when the feed is unusable.
Result<std::optional<Offer>> read_feed(std::string_view body, const Url& feed_url,
                                       std::string_view current, std::string_view platform);

// The checks of a verified trusted comment against the offer: the signed version is present,
// equals the feed's, is a release newer than current; the signed platform is ours.
Status check_signed_facts(std::string_view trusted_comment, const Offer& offer,
                          std::string_view current, std::string_view platform);

}  // namespace orvanta::updater
