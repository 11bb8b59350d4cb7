#include "proxy/url_checks.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/replies.h"
#include "base/text.h"

namespace orvanta {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' and two hexadecimal digits become that byte; any other '%' stays. The result is read
// as UTF-8 with invalid sequences replaced.
std::string percent_decode_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return to_valid_utf8(out);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool has_signature(const std::optional<std::string>& query) {
  if (!query) return false;
  for (std::string_view pair : split(*query, '&')) {
    if (form_decode(pair.substr(0, pair.find('='))) == "X-Amz-Signature") return true;
  }
  return false;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  const std::string lower = ascii_lower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

}  // namespace

bool is_admin_path(std::string_view path) {
  std::string text(path);
  for (int round = 0; round < 3; ++round) {
    std::string next = percent_decode_once(text);
    if (next == text) break;
    text = std::move(next);
  }
  text = ascii_lower(text);
  std::string collapsed;
  for (char c : text) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  for (std::string_view admin : {"/api/admin", "/api/org-admin"}) {
    if (collapsed == admin) return true;
    if (collapsed.size() > admin.size() && collapsed.starts_with(admin) &&
        collapsed[admin.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::optional<Url> is_presigned_s3_url(std::string_view text) {
  std::optional<Url> url = parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->port && *url->port != 443) return std::nullopt;

  const std::string host = ascii_lower(url->host);
  if (host.size() < kStorageDomainSuffix.size() || !host.ends_with(kStorageDomainSuffix)) {
    return std::nullopt;
  }
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;

  const std::vector<std::string_view> labels = split(host, '.');
  // An empty label (".bucket.s3…", "a..b") names no bucket, whatever the labels around it.
  if (std::find(labels.begin(), labels.end(), std::string_view{}) != labels.end()) {
    return std::nullopt;
  }
  const auto s3 = std::find_if(labels.begin(), labels.end(), [](std::string_view label) {
    return label == "s3" || label.starts_with("s3-");
  });
  if (s3 == labels.end()) return std::nullopt;
  if (!has_signature(url->query)) return std::nullopt;

  std::string bucket;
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
  if (!ascii_lower(bucket).starts_with(kBucketPrefix)) return std::nullopt;
  return url;
}

bool api_request_header_dropped(std::string_view name) {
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
  return listed(kForwarded, name) || ascii_lower(name).starts_with("x-amz-");
}

bool storage_reply_header_returned(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kReturned = {
      "content-type", "content-range", "accept-ranges", "etag", "last-modified"};
  return listed(kReturned, name) || ascii_lower(name).starts_with("x-amz-");
}

}  // namespace orvanta
