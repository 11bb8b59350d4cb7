/*
 * Decides where the main window may navigate. navigation_policy sorts by scheme: app pages load
 * unless they are admin consoles, which go to the browser at the service base; web and mail links
 * go out; blob, data and about stay; everything else is refused. navigate_or_open hands any
 * outward URL to the opener and returns the allow flag.
 */
#include "local/navigation.h"

#include <algorithm>
#include <vector>

#include "base/app_scheme.h"
#include "base/log.h"
#include "base/text.h"

namespace orvanta {
namespace {

// The scheme of an absolute URL in lower case, or the empty text.
std::string scheme_of(std::string_view url) {
  // There is no scheme when the colon is missing or comes first. Otherwise the scheme must start
  // with a letter: "C:\x" gives "c", but "1a:b" gives the empty text.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return {};
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return ascii_lower(scheme);
}

bool is_admin_console(std::string_view path) {
  return std::find(std::begin(kAdminConsolePaths), std::end(kAdminConsolePaths), path) !=
         std::end(kAdminConsolePaths);
}

}  // namespace

std::string mail_link_for_client(std::string_view mailto) {
  // With no colon, find returns npos, and npos + 1 wraps to 0, so the whole text is kept.
  // Otherwise everything after the first colon is kept.
  std::string_view rest = mailto.substr(std::min(mailto.size(), mailto.find(':') + 1));
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  std::string out = "mailto:" + std::string(rest.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = rest.substr(question + 1);
  char joiner = '?';
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Keys match without regard to case, and kept fields are copied verbatim in their order:
    // "mailto:a@b?Subject=Hi&attach=x&body=y" gives "mailto:a@b?Subject=Hi&body=y".
    const std::string key = ascii_lower(field.substr(0, field.find('=')));
    if (key == "subject" || key == "body" || key == "cc" || key == "bcc") {
      out += joiner;
      out += field;
      joiner = '&';
    }
  }
  return out;
}

NavigationDecision navigation_policy(std::string_view url, const Url& base, bool redirect) {
  const std::string scheme = scheme_of(url);
  if (scheme == kAppScheme) {
    const std::optional<Url> target = parse_url(url);
    if (!target || target->host != kAppHost) return {};
    if (!is_admin_console(target->path)) return {.allow = true};
    // A link to an admin console opens in the browser at the same path on the service base, but a
    // redirect to one is refused outright.
    if (redirect) return {};
    const Result<Url> console = resolve_url(base, target->path);
    if (!console) return {};
    return {.allow = false, .open = console->text()};
  }
  // A redirect is the server's choice, not the person's: it never leaves the app.
  if (redirect) return {};
  if (scheme == "blob" || scheme == "data" || scheme == "about") return {.allow = true};
  if (scheme == "http" || scheme == "https") return {.allow = false, .open = std::string(url)};
  if (scheme == "mailto") return {.allow = false, .open = mail_link_for_client(url)};
  return {};
}

void open_in_browser(platform::Opener* opener, const std::string& url) {
  const Status opened = opener != nullptr ? opener->open_uri(url) : fail("no opener");
  if (!opened) {
    log::warn(log::Target::root, "could not open {} in the system browser: {}", url,
              opened.error());
  }
}

bool navigate_or_open(platform::Opener* opener, std::string_view url, const Url& base,
                      bool redirect) {
  const NavigationDecision decision = navigation_policy(url, base, redirect);
  if (decision.open) open_in_browser(opener, *decision.open);
  return decision.allow;
}

}  // namespace orvanta
