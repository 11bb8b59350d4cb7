// Absolute URLs as the host reads them: the service base URL, the proxies' targets and the
// presigned storage URLs they check. Parsed by the URL rules browsers use for http(s): white
// space around the text and tabs and newlines inside it dropped, backslashes read as slashes
// before the query, the dot segments "." and ".." (also written %2e) removed, host names
// lower-cased and numeric IPv4 forms written out, and the characters no server reads unescaped
// percent-encoded. The parsed URL is the URL that gets sent: its text() parses to itself.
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
  std::string path;                   // "/" at least; dot segments removed
  std::optional<std::string> query;   // the text after '?', percent-encoded where needed
  std::optional<std::string> fragment;

  // The port to connect to: the explicit one, else the scheme's default (0 when unknown).
  std::uint16_t effective_port() const;
  // "scheme://host[:port]"
  std::string origin() const;
  // Same scheme, host and port.
  bool same_origin(const Url& other) const;
  // The whole URL written back.
  std::string text() const;
};

// The default port of a scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Nothing for text that is not an absolute URL with a host.
std::optional<Url> parse_url(std::string_view text);

// Resolves reference (a path, a path with a query, "//host/...", or a whole URL) against base
// as a browser does for http(s): an absolute path replaces the base's path, a relative one is
// merged with the base's folder, and the result is read as parse_url reads it. Backslashes
// count as slashes in the path only; the query keeps them. The result may lie on another
// origin: callers compare origins.
Result<Url> resolve_url(const Url& base, std::string_view reference);

// "." and ".." segments (also written %2e) removed from an absolute path.
std::string remove_dot_segments(std::string_view path);

}  // namespace orvanta
