/*
 * Parses absolute URLs into `Url` fields and resolves references against a base URL. `parse_url`
 * first cleans the input with `cleaned_input` and splits off the scheme. For special schemes it
 * turns backslashes into slashes and skips the leading slashes. It then cuts the authority into
 * userinfo, host and port, checks the host with `parse_host` (which also rewrites numeric IPv4
 * forms), and percent-encodes the fragment, query and path through `encoded`. `resolve_url` hands
 * absolute and scheme-relative references to `parse_url`. It merges other references with a copy
 * of the base, then reads the result back through `text()` and `parse_url`.
 */
#include "http/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace orvanta {
namespace {

// The first character must be an ASCII letter and the rest letters, digits, '+', '-' or '.', so
// "svn+ssh" passes while "1http" and "" fail.
bool valid_scheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Schemes whose URLs always have a host, and where a backslash is a slash.
bool special(std::string_view scheme) {
  // Compared case-sensitively, so callers pass the lower-cased scheme that `parse_url` stores.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// Which component a piece of text belongs to; `escaped` uses it to choose which punctuation gets
// escaped.
enum class Part { userinfo, path, query, fragment };

// What a URL parser escapes, plus the characters that are not URL characters at all (backtick,
// braces, '|', '^'), which servers may refuse unescaped. '%' stays: an escape is kept as sent.
bool escaped(Part part, unsigned char u) {
  // Control bytes, DEL and every byte of a non-ASCII character (each UTF-8 byte on its own) are
  // escaped in every part.
  if (u < 0x20 || u >= 0x7f) return true;
  switch (u) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '^':
      return true;
    // The apostrophe is escaped in the query and userinfo only; paths and fragments keep it.
    case '\'':
      return part == Part::query || part == Part::userinfo;
    // Only userinfo escapes these delimiters, so a ':' or '@' inside a username or password cannot
    // be read as a separator when `text()` is parsed again.
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '?':
    case '#':
      return part == Part::userinfo;
    default:
      return false;
  }
}

// Each escaped byte becomes '%' and two upper-case hex digits, so a space becomes "%20" and the
// byte 0xC3 becomes "%C3". A '%' already present passes through, so "%41" stays "%41" and encoding
// the same text twice changes nothing.
std::string encoded(Part part, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (escaped(part, u)) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Leading and trailing C0 controls and spaces dropped, tabs and newlines inside dropped.
std::string cleaned_input(std::string_view text) {
  // The cast keeps bytes at or above 0x80 from comparing as negative, which would trim non-ASCII
  // text.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Inside the text only tab, LF and CR are removed. Other controls and spaces stay for
    // `encoded` to escape later, so " a\tb c\n" becomes "ab c".
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The prefix picks the base: "0x1F" is 31 and "017" is 15. A lone "0" is decimal 0, and "0x"
  // with no digits is 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (const char c : part) {
    const int d = hex_digit_value(c);
    // A digit at or above the base, such as '8' in an octal part, refuses the part.
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * radix + d;
    // Checked after each digit, so n never passes 0xffffffff before the next multiply and the
    // uint64 cannot overflow.
    if (n > 0xffffffffULL) return std::nullopt;
  }
  return n;
}

// Whether the host is meant as an IPv4 address: its last label is a number.
bool ends_in_number(std::vector<std::string_view> labels) {
  // One trailing empty label, left by a final dot as in "1.2.3.4.", is ignored.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  // A last label of only decimal digits, or "0x" followed by hex digits, marks the host as
  // numeric. "example.123" is therefore sent to `ipv4_host`, which refuses it because "example" is
  // no number.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

// Takes one to four numbers. Every number but the last must fit in a byte, and the last fills the
// remaining low bytes.
std::optional<std::string> ipv4_host(std::vector<std::string_view> labels) {
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view label : labels) {
    // An empty label inside, as in "1..2", refuses the host.
    if (label.empty()) return std::nullopt;
    const std::optional<std::uint64_t> n = ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only the characters of a bracketed literal are checked here. It is lower-cased and keeps its
  // brackets.
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    const bool ok = std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
      return hex_digit_value(c) >= 0 || c == ':' || c == '.';
    });
    if (!ok) return std::nullopt;
    return ascii_lower(text);
  }
  // The checks below apply to the text after `percent_decode` and lower-casing, not to the raw
  // input.
  const std::string host = ascii_lower(percent_decode(text, false));
  if (host.empty()) return std::nullopt;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Names are ASCII here: the service and storage hosts are, and no IDNA mapping is done.
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    // '%' is among the refused characters, so a host that still holds a '%' after decoding is
    // refused.
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
  }
  const std::vector<std::string_view> labels = split_text(host, '.');
  // A host whose last label is numeric must be a valid IPv4 address as a whole. Otherwise it is
  // refused instead of being kept as a name.
  if (ends_in_number(labels)) return ipv4_host(labels);
  return host;
}

bool dot_segment(std::string_view seg) {
  return seg == "." || ascii_iequals(seg, "%2e");
}

// Compared case-insensitively, so ".%2E" and "%2E%2e" also count as "..".
bool double_dot_segment(std::string_view seg) {
  return seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") ||
         ascii_iequals(seg, "%2e%2e");
}

// The scheme of an absolute reference ("https:..."), or nothing.
std::optional<std::string> reference_scheme(std::string_view ref) {
  const auto colon = ref.find(':');
  // A colon at position 0, or no colon at all, means no scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view s = ref.substr(0, colon);
  // Text before the colon that is not a valid scheme, as in "a/b:c", leaves the reference
  // relative. "a:b" counts as scheme "a".
  if (!valid_scheme(s)) return std::nullopt;
  return ascii_lower(s);
}

// Backslashes before the query read as slashes (special schemes).
std::string slashed(std::string_view text) {
  std::string out(text);
  const auto end = out.find_first_of("?#");
  // Only the text before the first '?' or '#' changes, so "a\\b?x\\y" becomes "a/b?x\\y".
  std::replace(out.begin(), end == std::string::npos ? out.end() : out.begin() + end, '\\', '/');
  return out;
}

}  // namespace

// Scheme names are compared exactly. An unknown scheme gives nothing, which `effective_port` turns
// into 0.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::origin() const {
  // Userinfo and path are left out. The port is written only when stored, and `parse_url` never
  // stores a scheme's default.
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Url::same_origin(const Url& other) const {
  // Ports are compared as effective ports, so a hand-built `Url` with port 443 on https matches
  // one with no port.
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

std::string Url::text() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Text that does not start with '/' is returned unchanged.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  const std::vector<std::string_view> segments = split_text(path.substr(1), '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    const bool last = i + 1 == segments.size();
    if (dot_segment(seg)) {
      // A trailing "." or ".." leaves an empty last segment, so the result ends in '/'. For
      // example, "/a/b/../c/./" becomes "/a/c/".
      if (last) out.emplace_back();
    } else if (double_dot_segment(seg)) {
      // ".." at the root has nothing to remove, so "/.." becomes "/".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
  }
  std::string result;
  for (const auto seg : out) {
    result += '/';
    result += seg;
  }
  // When every segment is removed the joined text is empty, and "/" is returned instead.
  return result.empty() ? "/" : result;
}

std::optional<Url> parse_url(std::string_view input) {
  const std::string clean = cleaned_input(input);
  const auto colon = clean.find(':');
  // "localhost:8080" passes this check with scheme "localhost", but fails below because a
  // non-special scheme needs "//".
  if (colon == std::string::npos || !valid_scheme(std::string_view(clean).substr(0, colon))) {
    return std::nullopt;
  }
  Url url;
  url.scheme = ascii_lower(std::string_view(clean).substr(0, colon));
  const bool is_special = special(url.scheme);
  std::string text =
      is_special ? slashed(std::string_view(clean).substr(colon + 1)) : clean.substr(colon + 1);
  std::string_view rest = text;
  if (is_special) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
  }

  // The authority ends at the first '/', '?' or '#', and `rest` keeps that delimiter.
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  // The last '@' ends the userinfo, so "a:b@c@host" gives username "a", password "b@c" (escaped)
  // and host "host". The username stops at the first ':'.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto sep = info.find(':');
    url.username = encoded(Part::userinfo, info.substr(0, sep));
    if (sep != std::string_view::npos) url.password = encoded(Part::userinfo, info.substr(sep + 1));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  // The last ':' starts the port, except inside a bracketed literal. In "[::1]:8080" the ']' comes
  // before that colon, so the port is 8080. In "[::1]" it comes after, so there is no port.
  const auto port_sep = authority.rfind(':');
  if (port_sep != std::string_view::npos &&
      (authority.front() != '[' || authority.find(']') < port_sep)) {
    host = authority.substr(0, port_sep);
    const std::string_view port = authority.substr(port_sep + 1);
    if (!port.empty()) {  // "host:" is the default port
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      // Checked after each digit, so a long digit string cannot overflow. Leading zeros are
      // accepted: "0080" gives 80.
      unsigned long n = 0;
      for (const char c : port) {
        n = n * 10 + static_cast<unsigned long>(c - '0');
        if (n > 65535) return std::nullopt;
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(n)) {
        url.port = static_cast<std::uint16_t>(n);
      }
    }
  }
  std::optional<std::string> parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = std::move(*parsed_host);

  // The fragment is cut first because a '?' after '#' belongs to it: "/p#a?b" gives fragment "a?b"
  // and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encoded(Part::fragment, rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encoded(Part::query, rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Dot segments are removed after encoding, so a raw "." and an input "%2e" are both recognised.
  // An empty path becomes "/".
  url.path = rest.empty() ? "/" : remove_dot_segments(encoded(Part::path, rest));
  return url;
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  const std::string clean = cleaned_input(reference);
  // Backslashes turn into slashes before the query only, and only when the base scheme is special.
  std::string ref = special(base.scheme) ? slashed(clean) : clean;

  std::string_view rel = ref;
  if (const auto scheme = reference_scheme(ref)) {
    const std::string_view after = rel.substr(scheme->size() + 1);
    // "https:path" on an https base is relative to the base, as browsers read it.
    if (*scheme != base.scheme || !special(*scheme) || after.starts_with("//")) {
      std::optional<Url> url = parse_url(ref);
      if (!url) return fail("invalid URL");
      return *url;
    }
    rel = after;
  }
  // A scheme-relative "//host/x" takes the base's scheme and is parsed whole.
  if (rel.starts_with("//")) {
    std::optional<Url> url = parse_url(base.scheme + ":" + std::string(rel));
    if (!url) return fail("invalid URL");
    return *url;
  }

  Url out = base;
  // The base fragment is always dropped. Only the reference's own fragment replaces it, left raw
  // here until the read-back encodes it.
  out.fragment.reset();
  std::string_view path = rel;
  if (const auto hash = path.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(path.substr(hash + 1));
    path = path.substr(0, hash);
  }
  std::optional<std::string> query;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  // An empty path ("", "?q" or "#f") keeps the base path. The base query survives unless the
  // reference gives one, so "#x" keeps it.
  if (path.empty()) {
    out.path = remove_dot_segments(base.path);
    if (query) out.query = query;
  } else if (path.front() == '/') {
    // An absolute path replaces both path and query; without '?' the query is cleared.
    out.path = std::string(path);
    out.query = query;
  } else {
    // A relative path joins the base path up to its last '/'. Base "/a/b/c" with "d/../e" gives
    // "/a/b/d/../e", which the read-back turns into "/a/b/e".
    const auto last = base.path.rfind('/');
    out.path =
        (last == std::string::npos ? "/" : base.path.substr(0, last + 1)) + std::string(path);
    out.query = query;
  }
  // Read back as a whole URL, so a joined URL and a parsed one follow the same rules.
  std::optional<Url> checked = parse_url(out.text());
  if (!checked) return fail("invalid URL");
  return *checked;
}

}  // namespace orvanta
