// Absolute URLs as the host reads them: the service base URL and the targets the proxies check.
// A small parser of the shapes the host needs (scheme://[user[:pass]@]host[:port][/path][?q][#f]);
// the HTTP transport parses the same text again with its own parser before it sends anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct Url {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;  // lower case; IPv6 literals keep their brackets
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

}  // namespace orvanta
