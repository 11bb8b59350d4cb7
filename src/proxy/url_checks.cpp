/*
 * Folds paths the way servers commonly read them, and uses the folded segments to keep API proxy
 * paths under /api and away from admin consoles. It recognises presigned storage URLs by host
 * shape, signature parameter and bucket prefix, and holds both proxies' header lists.
 * folded_path_segments underlies is_admin_path and stays_under_api. is_presigned_s3_url relies on
 * has_signature and is_endpoint_label. Header names are compared without regard to case through
 * listed.
 */
#include "proxy/url_checks.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/replies.h"
#include "base/text.h"

namespace orvanta {
namespace {

// '%' and two hexadecimal digits become that byte; any other '%' stays. The result is read
// as UTF-8 with invalid sequences replaced.
std::string percent_decode_once(std::string_view text) {
  return to_valid_utf8(percent_decode(text, false));
}

bool has_signature(const std::optional<std::string>& query) {
  if (!query) return false;
  for (std::string_view pair : split_text(*query, '&')) {
    // Only the name is decoded and compared exactly, so a lower-case "x-amz-signature" does not
    // count; a pair without "=" is read whole as a name.
    if (form_decode(pair.substr(0, pair.find('='))) == "X-Amz-Signature") return true;
  }
  return false;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view listed) { return ascii_iequals(listed, name); });
}

bool folded_away(char c) {
  // The characters trimmed from segment ends: ASCII white space and NUL.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

// A region as storage host names carry it: "us-east-1", "us-gov-west-1".
bool is_region(std::string_view label) {
  // "us-gov-west-1" splits into us, gov, west, 1: two letters first, letters between, digits last,
  // so it passes; "us-east" has too few parts and "us-east-1a" ends in non-digits, so both fail.
  const std::vector<std::string_view> parts = split_text(label, '-');
  if (parts.size() < 3 || parts.front().size() != 2) return false;
  const auto letters = [](std::string_view p) {
    return !p.empty() &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  const auto digits = [](std::string_view p) {
    return !p.empty() &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!letters(parts[i])) return false;
  }
  return digits(parts.back());
}

// The labels storage endpoints carry between the "s3" label and the domain.
bool is_endpoint_label(std::string_view label) {
  return label == "dualstack" || label == "accelerate" || is_region(label);
}

}  // namespace

std::vector<std::string> folded_path_segments(std::string_view path) {
  std::string text(path);
  // Stops early once a round changes nothing; "%25252e" becomes "%252e", then "%2e", then "." by
  // the third round.
  for (int round = 0; round < 3; ++round) {
    std::string next = percent_decode_once(text);
    if (next == text) break;
    text = std::move(next);
  }
  // Done after decoding, so an encoded %5C also splits segments.
  text = ascii_lower(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> out;
  for (std::string_view seg : split_text(text, '/')) {
    // Everything from the first ";" is cut before trimming, so "admin;x" folds to "admin".
    seg = seg.substr(0, seg.find(';'));
    while (!seg.empty() && folded_away(seg.front())) seg.remove_prefix(1);
    while (!seg.empty() && folded_away(seg.back())) seg.remove_suffix(1);
    if (seg == ".") continue;
    // ".." drops the last kept segment and does nothing at the root, so "/api/../../admin" folds
    // to just admin.
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    while (!seg.empty() && (seg.back() == '.' || folded_away(seg.back()))) seg.remove_suffix(1);
    if (!seg.empty()) out.emplace_back(seg);
  }
  return out;
}

bool is_admin_path(std::string_view path) {
  const std::vector<std::string> segs = folded_path_segments(path);
  // "/api//Admin./x" folds to api, admin, x and counts as an admin path.
  return segs.size() >= 2 && segs[0] == "api" && (segs[1] == "admin" || segs[1] == "org-admin");
}

bool stays_under_api(std::string_view path) {
  // The raw text must start with "/api/"; folding then catches paths like "/api/..%2f", which fold
  // to nothing and are refused.
  if (!path.starts_with("/api/")) return false;
  const std::vector<std::string> segs = folded_path_segments(path);
  return !segs.empty() && segs[0] == "api";
}

std::optional<Url> is_presigned_s3_url(std::string_view text) {
  std::optional<Url> url = parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  // An explicit 443 passes; any other port is refused.
  if (url->port && *url->port != 443) return std::nullopt;

  const std::string host = ascii_lower(url->host);
  // Matched on the lower-cased host, so case in the host does not matter.
  if (host.size() < kStorageDomainSuffix.size() || !host.ends_with(kStorageDomainSuffix)) {
    return std::nullopt;
  }
  // Any byte outside lower-case letters, digits, '-' and '.' refuses the host before labels are
  // read.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;

  // The suffix is cut off before splitting: b.s3.us-east-1.amazonaws.com gives b, s3, us-east-1.
  const std::vector<std::string_view> labels =
      split_text(std::string_view(host).substr(0, host.size() - kStorageDomainSuffix.size()), '.');
  // An empty label (".bucket.s3…", "a..b") names no bucket, whatever the labels around it.
  if (std::find(labels.begin(), labels.end(), std::string_view{}) != labels.end()) {
    return std::nullopt;
  }
  // The first "s3" or "s3-…" label is taken; every label after it must be an endpoint label, so
  // "b.s3.example" fails.
  const auto s3 = std::find_if(labels.begin(), labels.end(), [](std::string_view label) {
    return label == "s3" || label.starts_with("s3-");
  });
  if (s3 == labels.end() || !std::all_of(s3 + 1, labels.end(), is_endpoint_label)) {
    return std::nullopt;
  }
  if (!has_signature(url->query)) return std::nullopt;

  std::string bucket;
  // The labels before "s3" joined by dots form the bucket: "my.b.s3" gives "my.b".
  if (s3 != labels.begin()) {  // virtual-hosted style: the labels before "s3"
    for (auto it = labels.begin(); it != s3; ++it) {
      if (!bucket.empty()) bucket.push_back('.');
      bucket.append(*it);
    }
  } else {  // path style: the first path segment
    std::string_view path = url->path;
    if (path.starts_with('/')) path.remove_prefix(1);
    bucket = ascii_lower(path.substr(0, path.find('/')));
    if (bucket.empty()) return std::nullopt;
  }
  // The prefix test runs on the lower-cased bucket in both styles.
  if (!ascii_lower(bucket).starts_with(kBucketPrefix)) return std::nullopt;
  return url;
}

bool api_request_header_dropped(std::string_view name) {
  // The page's cookie, origin and referer never reach the service; the API client's own cookie
  // store supplies the session.
  static constexpr std::array<std::string_view, 15> kDropped = {"host",
                                                                "origin",
                                                                "referer",
                                                                "cookie",
                                                                "connection",
                                                                "keep-alive",
                                                                "content-length",
                                                                "transfer-encoding",
                                                                "accept-encoding",
                                                                "te",
                                                                "upgrade",
                                                                "proxy-authorization",
                                                                "sec-fetch-site",
                                                                "sec-fetch-mode",
                                                                "sec-fetch-dest"};
  return listed(kDropped, name);
}

bool api_reply_header_dropped(std::string_view name) {
  // Cookies the service sets are never passed to the page.
  static constexpr std::array<std::string_view, 9> kDropped = {"set-cookie",
                                                               "set-cookie2",
                                                               "content-encoding",
                                                               "content-length",
                                                               "transfer-encoding",
                                                               "connection",
                                                               "keep-alive",
                                                               "strict-transport-security",
                                                               "alt-svc"};
  return listed(kDropped, name);
}

bool storage_request_header_forwarded(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kForwarded = {
      "range", "content-type", "content-md5", "if-match", "if-none-match"};
  // On a name shorter than six characters the prefix is the whole name, so "x-am" does not match.
  return listed(kForwarded, name) || ascii_iequals(name.substr(0, 6), "x-amz-");
}

bool header_signed_by_link(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return false;
  for (std::string_view pair : split_text(*query, '&')) {
    const std::size_t eq = pair.find('=');
    // Pairs without "=" and pairs with any other name are skipped.
    if (eq == std::string_view::npos || form_decode(pair.substr(0, eq)) != "X-Amz-SignedHeaders")
      continue;
    // The value is decoded once and split on ";": "host;x-amz-acl" signs x-amz-acl.
    const std::string names = form_decode(pair.substr(eq + 1));
    for (std::string_view signed_name : split_text(names, ';')) {
      if (ascii_iequals(signed_name, name)) return true;
    }
    return false;  // the first one counts, as the storage reads it
  }
  return false;
}

bool storage_reply_header_returned(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReturned = {
      "content-type", "content-range", "accept-ranges", "etag", "last-modified"};
  // The same prefix rule as the request side returns any x-amz-* reply header.
  return listed(kReturned, name) || ascii_iequals(name.substr(0, 6), "x-amz-");
}

}  // namespace orvanta
