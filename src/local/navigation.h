// Where the main window may go: the app's own pages load, admin consoles and links to the web
// or to mail leave for the default browser or mail client, and everything else stays put.
// navigation_policy is pure; navigate_or_open carries out its answer through the opener.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"
#include "platform/opener.h"

namespace orvanta {

inline constexpr std::string_view kAdminConsolePaths[] = {"/admin", "/org-admin", "/vemk"};

struct NavigationDecision {
  bool allow = false;
  std::optional<std::string> open;  // handed to the browser (the navigation is refused)
  bool operator==(const NavigationDecision&) const = default;
};

// The answer for one navigation of the main window to url. base: the service base URL.
// redirect: the navigation is a server redirect, which never leaves the app's origin.
NavigationDecision navigation_policy(std::string_view url, const Url& base, bool redirect = false);

// A mailto: link with only the address and its subject, body, cc and bcc fields, in their
// order (some mail clients read attach= and friends as files to send).
std::string mail_link_for_client(std::string_view mailto);

// Hands url to the default browser or mail client; a failure is logged.
void open_in_browser(platform::Opener* opener, const std::string& url);

// navigation_policy, with what it opens handed to the opener. True: the navigation proceeds.
bool navigate_or_open(platform::Opener* opener, std::string_view url, const Url& base,
                      bool redirect);

}  // namespace orvanta
