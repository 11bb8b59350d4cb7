#include "http/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace orvanta {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Characters that never appear unescaped in a URL we accept.
bool forbidden(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '`' ||
         c == '{' || c == '}' || c == '|' || c == '^';
}

bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    return std::all_of(h.begin() + 1, h.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::none_of(h.begin(), h.end(), [](char c) {
    return c == '@' || c == ':' || c == '[' || c == ']' || c == '/' || c == '?' || c == '#' ||
           c == '%';
  });
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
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

std::optional<Url> parse_url(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), forbidden)) return std::nullopt;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Url url;
  if (!valid_scheme(text.substr(0, colon))) return std::nullopt;
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);

  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto sep = info.find(':');
    url.username = std::string(info.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(info.substr(sep + 1));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  const auto port_sep = authority.rfind(':');
  if (port_sep != std::string_view::npos &&
      (authority.front() != '[' || authority.find(']') < port_sep)) {
    host = authority.substr(0, port_sep);
    port = authority.substr(port_sep + 1);
    if (port.empty()) {
      // "host:" is the default port.
    } else {
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      const unsigned long n = std::stoul(std::string(port));
      if (n > 65535) return std::nullopt;
      if (default_port(url.scheme) != static_cast<std::uint16_t>(n)) {
        url.port = static_cast<std::uint16_t>(n);
      }
    }
  }
  if (!valid_host(host)) return std::nullopt;
  url.host = lowered(host);

  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = rest.empty() ? "/" : std::string(rest);
  return url;
}

namespace {

bool dot_segment(std::string_view seg) {
  const std::string s = lowered(seg);
  return s == "." || s == "%2e";
}

bool double_dot_segment(std::string_view seg) {
  const std::string s = lowered(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The scheme of an absolute reference ("https:..."), or nothing.
std::optional<std::string> reference_scheme(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view s = ref.substr(0, colon);
  if (s.find_first_of("/?#") != std::string_view::npos || !valid_scheme(s)) return std::nullopt;
  return lowered(s);
}

}  // namespace

std::string remove_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (dot_segment(seg)) {
      if (last) out.emplace_back();
    } else if (double_dot_segment(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result;
  for (const auto seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  for (const char c : reference) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail("invalid URL: space or control character");
  }
  std::string ref(reference);
  std::replace(ref.begin(), ref.end(), '\\', '/');

  auto absolute = [](const std::string& text) -> Result<Url> {
    std::optional<Url> url = parse_url(text);
    if (!url) return fail("invalid URL");
    url->path = remove_dot_segments(url->path);
    return *url;
  };

  std::string_view rel = ref;
  if (const auto scheme = reference_scheme(ref)) {
    const std::string_view after = rel.substr(scheme->size() + 1);
    // "https:path" on an https base is relative to the base, as browsers read it.
    if (*scheme != base.scheme || after.starts_with("//")) return absolute(ref);
    rel = after;
  }
  if (rel.starts_with("//")) return absolute(base.scheme + ":" + std::string(rel));

  Url out = base;
  out.fragment.reset();
  std::string_view path = rel;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  if (const auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = std::string(path.substr(hash + 1));
    path = path.substr(0, hash);
  }
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (path.empty()) {
    out.path = remove_dot_segments(base.path);
    if (query) out.query = query;
  } else if (path.front() == '/') {
    out.path = remove_dot_segments(path);
    out.query = query;
  } else {
    const auto last = base.path.rfind('/');
    const std::string folder = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
    out.path = remove_dot_segments(folder + std::string(path));
    out.query = query;
  }
  out.fragment = fragment;
  // What cannot be written back as a URL we accept is refused rather than escaped.
  std::optional<Url> checked = parse_url(out.text());
  if (!checked) return fail("invalid URL");
  return *checked;
}

}  // namespace orvanta
