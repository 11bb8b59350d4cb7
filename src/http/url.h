// Absolute URLs as the host reads them: the service base URL and the targets the proxies check.
// A small parser of the shapes the host needs (scheme://[user[:pass]@]host[:port][/path][?q][#f]);
// the HTTP transport parses the same text again with its own parser before it sends anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;                   // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                   // "/" at least for http(s)
  std::optional<std::string> query;   // the raw text after '?'
  std::optional<std::string> fragment;

  // The port to connect to: the explicit one, else the scheme's default (0 when unknown).
  std::uint16_t effective_port() const;
  // "scheme://host[:port]"
  std::string origin() const;
  // The whole URL written back.
  std::string text() const;
};

// The default port of a scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Nothing for text that is not an absolute URL with a host (for http and https).
std::optional<Url> parse_url(std::string_view text);

// Resolves reference (a path, a path with a query, "//host/...", or a whole URL) against base
// as a browser does for http(s): an absolute path replaces the base's path, a relative one is
// merged with the base's folder, backslashes count as slashes, and the dot segments "." and
// ".." (also written %2e) are removed from the result's path. Spaces and control characters are
// refused rather than escaped. The result may lie on another origin: callers compare origins.
Result<Url> resolve_url(const Url& base, std::string_view reference);

// "." and ".." segments (also written %2e) removed from an absolute path.
std::string remove_dot_segments(std::string_view path);

}  // namespace orvanta
