/*
 * Parses semantic versions, orders them by precedence, reads the feed's JSON into an Offer for one
 * platform, and checks a verified trusted comment against that offer. read_feed answers nothing
 * when the offered version is not above the running one; otherwise it requires a newer release, a
 * platform entry with url and signature, and an https package address on the feed's origin.
 * check_signed_facts applies the same newer-release rule to the signed version.
 */
#include "updater/feed.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/json.h"
#include "updater/signature.h"

namespace orvanta::updater {
namespace {

// False for the empty string, so an empty pre-release or build identifier fails.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused: "0" passes, "07" does not. A value past 2^64-1, such as
  // 18446744073709551616, makes from_chars report out of range.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Release rule for the stable channel: a release strictly newer than the running version.
Status check_newer_release(std::string_view offered, std::string_view current) {
  // Refuses a pre-release even when it would rank higher; both read_feed and check_signed_facts
  // rely on it.
  const auto next = parse_version(offered);
  if (!next) return fail("version " + std::string(offered) + " is not a semantic version");
  if (!next->pre.empty()) return fail("version " + std::string(offered) + " is a pre-release");
  const auto running = parse_version(current);
  if (!running) return fail("the running version is not a semantic version");
  if (compare_versions(*next, *running) <= 0) {
    return fail("version " + std::string(offered) + " is not newer than " + std::string(current));
  }
  return {};
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Build metadata after the first '+' is split on dots, each part must be a non-empty identifier,
  // and it is then dropped. Leading zeros are allowed there, so "1.2.3+007" parses, while "1.2.3+"
  // and "1.2.3+a..b" do not.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    while (true) {
      const auto dot = build.find('.');
      if (!is_identifier(build.substr(0, dot))) return std::nullopt;
      if (dot == std::string_view::npos) break;
      build.remove_prefix(dot + 1);
    }
  }
  Version v;
  // The first '-' starts the pre-release, so later hyphens belong to it: "1.2.3-rc-1" gives the
  // single identifier "rc-1". An all-digit identifier with a leading zero is refused; "0a" is not.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    while (true) {
      const auto dot = pre.find('.');
      const std::string_view id = pre.substr(0, dot);
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) {
        return std::nullopt;
      }
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  // Numeric identifiers compare by length, then text, which matches numeric order because leading
  // zeros were refused: "rc.2" ranks below "rc.10". A numeric identifier ranks below an
  // alphanumeric one; two alphanumeric ones compare bytewise.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With all shared identifiers equal the longer list ranks higher: "alpha" is below "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::optional<Offer>> read_feed(std::string_view body, const Url& feed_url,
                                       std::string_view current, std::string_view platform) {
  // The size is checked before any parsing.
  if (body.size() > kMaxFeedBytes) return fail("the feed is larger than 64 KiB");
  const nlohmann::json feed = json_or_null(body);
  if (!feed.is_object()) return fail("the feed is not a JSON object");
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return fail("the feed has no version");
  Offer offer;
  offer.version = version->get<std::string>();
  const auto offered = parse_version(offer.version);
  const auto running = parse_version(current);
  if (!offered) return fail("the feed's version is not a semantic version");
  if (!running) return fail("the running version is not a semantic version");
  // An equal or older version, even a pre-release, means no offer; a newer pre-release goes on to
  // the next check and is an error: running 1.4.0, feed 1.5.0-beta.1 fails.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Offer>();
  if (auto release = check_newer_release(offer.version, current); !release) {
    return fail(release.error());
  }
  // Notes are optional; a non-string value is ignored.
  if (const auto notes = feed.find("notes"); notes != feed.end() && notes->is_string()) {
    offer.notes = notes->get<std::string>();
  }
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail("the feed has no platforms");
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail("the feed has no entry for " + std::string(platform));
  }
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return fail("the feed's entry lacks its url or signature");
  }
  const auto package = parse_url(url->get<std::string>());
  // Refused unless the address parses, is https, shares the feed URL's origin and carries no user
  // name or password.
  if (!package || package->scheme != "https" || !package->same_origin(feed_url) ||
      !package->username.empty() || !package->password.empty()) {
    return fail("the package address is not https on the feed's host");
  }
  offer.url = package->text();
  offer.signature = signature->get<std::string>();
  return std::optional<Offer>(std::move(offer));
}

// The version is compared as text with the feed's, so "1.5.0+b1" and "1.5.0" do not match. A
// missing platform field fails the same way as a different one.
Status check_signed_facts(std::string_view trusted_comment, const Offer& offer,
                          std::string_view current, std::string_view platform) {
  const auto version = trusted_field(trusted_comment, "version");
  if (!version) return fail("the signature states no version");
  if (*version != offer.version) {
    return fail("the signature is for version " + *version + ", the feed says " + offer.version);
  }
  if (auto release = check_newer_release(*version, current); !release) return release;
  const auto signed_platform = trusted_field(trusted_comment, "platform");
  if (!signed_platform || *signed_platform != platform) {
    return fail("the signature is not for " + std::string(platform));
  }
  return {};
}

}  // namespace orvanta::updater
