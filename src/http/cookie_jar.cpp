/*
 * Stores cookies from Set-Cookie lines and builds the Cookie header for a URL. set_cookie resolves
 * name, value, domain, path and expiry, then under the mutex replaces the cookie with the same
 * name, domain and path, adds it, or deletes it when already expired. cookie_header and size first
 * drop what the clock says has expired, so a stale cookie is never sent or counted.
 */
#include "http/cookie_jar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text.h"

namespace orvanta::http {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Cookie names, values and attributes are trimmed of spaces and tabs only (RFC 6265 5.2).
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_ip_literal(std::string_view host) {
  // A leading bracket marks an IPv6 literal; digits and dots alone are taken as IPv4.
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
}

// RFC 6265 5.1.3.
bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_literal(host) || host.size() <= domain.size()) return false;
  // Example: host a.example.com and domain example.com end alike, and the byte before the suffix
  // is a dot, so they match. Host badexample.com has a d there and does not match.
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4: the folder of the request path.
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const auto last = path.rfind('/');
  // Example: /a/b/c gives /a/b, while /x or / gives /.
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The prefix must end at a slash: cookie path /doc matches /doc/x but not /docs. A cookie path
  // ending in / matches any longer path.
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the year; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool is_date_delimiter(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Delimiters are tab and the punctuation ranges of RFC 6265, so letters, digits and the colon
  // stay inside tokens.
  return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) ||
         (u >= 0x5b && u <= 0x60) || (u >= 0x7b && u <= 0x7e);
}

// Reads min..max leading digits of token followed by nothing or a non-digit.
std::optional<unsigned> leading_number(std::string_view token, std::size_t min, std::size_t max,
                                       std::size_t* used = nullptr) {
  std::size_t n = 0;
  while (n < token.size() && is_digit(token[n])) ++n;
  // A token with more digits than max is refused, not cut: five digits never yield a four-digit
  // year.
  if (n < min || n > max) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<unsigned>(token[i] - '0');
  if (used) *used = n;
  return value;
}

std::optional<std::array<unsigned, 3>> parse_time_token(std::string_view token) {
  std::array<unsigned, 3> hms{};
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t used = 0;
    const auto n = leading_number(token, 1, 2, &used);
    if (!n) return std::nullopt;
    hms[part] = *n;
    token.remove_prefix(used);
    if (part < 2) {
      // Hours and minutes need a following colon; anything after the seconds' digits is ignored.
      if (token.empty() || token.front() != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return hms;
}

// The value of Max-Age: an optional '-' and digits; nothing for anything else.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
  if (v.empty()) return std::nullopt;
  const bool negative = v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return std::nullopt;
  }
  // Any negative value collapses to -1, which set_cookie treats as already expired.
  if (negative) return -1;
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A value too large for int64 saturates instead of being ignored, so it still means far in the
  // future.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<std::array<unsigned, 3>> time;
  std::optional<unsigned> day, month, year;

  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_date_delimiter(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_date_delimiter(text[end])) ++end;
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;
    if (token.empty()) continue;

    // Each token fills the first empty slot it fits, tried in the order time, day, month, year,
    // and each slot takes only its first match.
    if (!time && (time = parse_time_token(token))) continue;
    if (!day && (day = leading_number(token, 1, 2))) continue;
    // Only the first three letters count, case-insensitively, so June and jun both give 6.
    if (!month && token.size() >= 3) {
      const std::string prefix = ascii_lower(token.substr(0, 3));
      const auto it = std::find(kMonths.begin(), kMonths.end(), prefix);
      if (it != kMonths.end()) {
        month = static_cast<unsigned>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!year) year = leading_number(token, 2, 4);
  }
  if (!time || !day || !month || !year) return std::nullopt;
  unsigned y = *year;
  // Two-digit years 70 to 99 gain 1900 and 0 to 69 gain 2000. A three-digit year keeps its value
  // and then fails the 1601 floor.
  if (y >= 70 && y <= 99) y += 1900;
  if (y <= 69) y += 2000;
  const auto [h, m, s] = *time;
  if (y < 1601 || h > 23 || m > 59 || s > 59) return std::nullopt;
  if (*day < 1 || *day > days_in_month(y, *month)) return std::nullopt;
  // Gives seconds since the Unix epoch in UTC. A day past the month's end, such as day 30 of month
  // 2, was refused above.
  return days_from_civil(y, *month, *day) * 86400 + h * 3600 + m * 60 + s;
}

CookieJar::CookieJar(const Clock& clock) : clock_(clock) {}

void CookieJar::set_cookie(const Url& url, std::string_view line) {
  const std::uint64_t now = clock_.unix_now();

  const auto first_semi = line.find(';');
  const std::string_view pair = line.substr(0, first_semi);
  const auto eq = pair.find('=');
  // A line without = sets nothing, and neither does an empty name.
  if (eq == std::string_view::npos) return;
  const std::string_view name = trim_ws(pair.substr(0, eq));
  const std::string_view value = trim_ws(pair.substr(eq + 1));
  if (name.empty()) return;

  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> domain_attr;
  std::optional<std::string> path_attr;
  bool secure = false;
  bool http_only = false;

  std::string_view rest =
      first_semi == std::string_view::npos ? std::string_view{} : line.substr(first_semi + 1);
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const std::string_view av = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const auto av_eq = av.find('=');
    const std::string_view key = trim_ws(av.substr(0, av_eq));
    const std::string_view val =
        av_eq == std::string_view::npos ? std::string_view{} : trim_ws(av.substr(av_eq + 1));
    if (ascii_iequals(key, "expires")) {
      if (const auto t = parse_cookie_date(val)) expires_at = *t;
    } else if (ascii_iequals(key, "max-age")) {
      if (const auto n = parse_max_age(val)) max_age = *n;
    } else if (ascii_iequals(key, "domain")) {
      std::string_view d = val;
      // A leading dot is dropped, and a Domain left empty is ignored as if absent.
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) domain_attr = ascii_lower(d);
    } else if (ascii_iequals(key, "path")) {
      // A path not starting with / becomes empty, which below falls back to the request's folder.
      path_attr = (!val.empty() && val.front() == '/') ? std::string(val) : std::string();
    } else if (ascii_iequals(key, "secure")) {
      secure = true;
    } else if (ascii_iequals(key, "httponly")) {
      http_only = true;
    }
  }

  Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = WipedString(value);
  cookie.secure = secure;
  cookie.http_only = http_only;
  // A Domain equal to the host still clears host_only, so the cookie also goes to that host's
  // subdomains. A Domain the host does not domain-match rejects the whole cookie.
  if (domain_attr && *domain_attr != url.host) {
    if (!domain_match(url.host, *domain_attr)) return;
    cookie.domain = *domain_attr;
    cookie.host_only = false;
  } else {
    cookie.domain = url.host;
    cookie.host_only = !domain_attr.has_value();
  }
  cookie.path = path_attr && !path_attr->empty() ? *path_attr : default_path(url.path);

  // Max-Age wins over Expires; either one at or before now removes the cookie.
  bool expired = false;
  if (max_age) {
    if (*max_age <= 0) {
      expired = true;
    } else {
      const auto delta = static_cast<std::uint64_t>(*max_age);
      constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
      // Clamps so a huge Max-Age cannot wrap: expiry is at most the largest uint64.
      cookie.expires = delta > kNever - now ? kNever : now + delta;
    }
  } else if (expires_at) {
    // Expires counts only when Max-Age was absent or unparsable.
    if (*expires_at <= static_cast<std::int64_t>(now)) {
      expired = true;
    } else {
      cookie.expires = static_cast<std::uint64_t>(*expires_at);
    }
  }

  std::lock_guard lock(mutex_);
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  // An expired cookie deletes its namesake and is not stored.
  if (expired) {
    if (same != cookies_.end()) cookies_.erase(same);
    return;
  }
  if (same != cookies_.end()) {
    // Replacing keeps the old order, so the header order among cookies of equal path length
    // follows first creation.
    cookie.order = same->order;
    *same = std::move(cookie);
  } else {
    cookie.order = next_order_++;
    cookies_.push_back(std::move(cookie));
  }
}

void CookieJar::drop_expired_locked(std::uint64_t now) const {
  // Cookies without expires stay until replaced, expired by a later line, or removed by
  // expire_host.
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
}

std::optional<WipedString> CookieJar::cookie_header(const Url& url) const {
  const bool https = url.scheme == "https";
  std::lock_guard lock(mutex_);
  drop_expired_locked(clock_.unix_now());

  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    const bool host_ok = c.host_only ? url.host == c.domain : domain_match(url.host, c.domain);
    if (!host_ok || !path_match(url.path, c.path) || (c.secure && !https)) continue;
    matching.push_back(&c);
  }
  if (matching.empty()) return std::nullopt;
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    // Longer paths come first, then older cookies.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });

  WipedString header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

void CookieJar::expire_host(std::string_view host_text) {
  const std::string host = ascii_lower(host_text);
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const Cookie& c) {
    // Removes every cookie the header for this host would carry, so a cookie of example.com goes
    // with host a.example.com.
    return c.host_only ? host == c.domain : domain_match(host, c.domain);
  });
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  drop_expired_locked(clock_.unix_now());
  return cookies_.size();
}

}  // namespace orvanta::http
