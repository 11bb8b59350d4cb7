// The cookie store the API client shares with the session module: the cookies the service sets,
// and the Cookie header they make for one URL. libcurl's own cookie engine cannot hand out the
// header for a URL, so this is a small store of our own: the subset of RFC 6265 the service
// uses (Domain, Path, Secure, HttpOnly, Max-Age, Expires; host-only and domain cookies).
// No public-suffix list: the store only ever holds what the service itself sets.
//
// Thread-safe: every member takes the store's mutex. Cookie values are secrets and live in
// WipedStrings; nothing here logs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/wiped.h"
#include "http/url.h"

namespace orvanta::http {

class CookieJar {
 public:
  // Expiry is read against clock.unix_now(); the clock must outlive the store.
  explicit CookieJar(const Clock& clock);

  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Takes one Set-Cookie value received in a reply from url: stores the cookie, replaces the
  // one of the same name, domain and path, or removes it when it is already expired
  // (Max-Age of 0 or less, Expires in the past). Malformed values and a Domain that does not
  // cover url's host are ignored.
  void set_cookie(const Url& url, std::string_view set_cookie_value);

  // The Cookie header for a request to url ("a=1; b=2": longer paths first, then older
  // cookies first), or nothing when no stored cookie applies.
  std::optional<WipedString> cookie_header(const Url& url) const;

  // Removes every cookie that would be sent to host, whatever its path, Secure flag or Domain
  // (a host-only cookie of host, or a domain cookie whose domain covers host).
  void expire_host(std::string_view host);

  // The number of stored cookies that have not expired.
  std::size_t size() const;

 private:
  struct Cookie {
    std::string name;
    WipedString value;
    std::string domain;  // lower case, without a leading dot
    std::string path;
    std::optional<std::uint64_t> expires;  // Unix seconds; none: until the process ends
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
    std::uint64_t order = 0;  // creation order, kept when a cookie is replaced
  };

  void drop_expired_locked(std::uint64_t now) const;

  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::vector<Cookie> cookies_;
  std::uint64_t next_order_ = 0;
};

// Reads an RFC 6265 cookie date (the Expires attribute) as Unix seconds; nothing when it is not
// one. Exposed for the store's tests.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

}  // namespace orvanta::http
