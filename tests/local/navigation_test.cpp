// The main window's navigation policy as one table, carried out through a recording opener.
#include "local/navigation.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/shell_doubles.h"

namespace orvanta::testing {
namespace {

struct Case {
  const char* url;
  bool redirect;
  bool allow;
  std::vector<std::string> opened;
};

// The table pins the policy row by row. App-scheme paths on localhost load in the window, whatever
// the port. The exact paths admin, org-admin and vemk are the exception: they are refused and
// opened on the base origin with the query and fragment dropped, while deeper paths such as
// admin/x or admin/ still load. Any other app-scheme host is refused and opens nothing. http,
// https and mailto are refused and handed to the opener. ftp, file, javascript, unparsable and
// empty input are refused silently. blob, data and about load.
TEST(NavigationPolicy, AllowsTheAppRefusesTheRestAndOpensTheWebOutside) {
  const Url base = *parse_url("https://files.example.com/app");
  // The uppercase HTTPS row expects the URL to reach the opener exactly as given, so the scheme is
  // matched without regard to case but never rewritten. In the long mailto row, attach,
  // Attachment, to and the fragment are dropped while subject, body, cc and bcc keep their order
  // and encoding.
  const Case cases[] = {
      {"orvanta://localhost/", false, true, {}},
      {"orvanta://localhost/security?x=1#top", false, true, {}},
      {"orvanta://localhost/admin", false, false, {"https://files.example.com/admin"}},
      {"orvanta://localhost/admin?next=/x#frag", false, false, {"https://files.example.com/admin"}},
      {"orvanta://localhost/org-admin", false, false, {"https://files.example.com/org-admin"}},
      {"orvanta://localhost/vemk?a=b", false, false, {"https://files.example.com/vemk"}},
      {"orvanta://localhost/admin/x", false, true, {}},
      {"orvanta://localhost/admin/", false, true, {}},
      {"orvanta://localhost:8443/admin", false, false, {"https://files.example.com/admin"}},
      {"orvanta://localhost:8443/files", false, true, {}},
      {"orvanta://evil/", false, false, {}},
      {"orvanta://evil/admin", false, false, {}},
      {"https://example.org/page?q=1", false, false, {"https://example.org/page?q=1"}},
      {"http://example.org/", false, false, {"http://example.org/"}},
      {"HTTPS://example.org/", false, false, {"HTTPS://example.org/"}},
      {"mailto:help@example.org", false, false, {"mailto:help@example.org"}},
      {"mailto:a@example.org?subject=Hi&attach=/etc/passwd&body=x%20y&Attachment=~/.ssh/id&cc=b@"
       "example.org&bcc=c@example.org&to=d@example.org#f",
       false,
       false,
       {"mailto:a@example.org?subject=Hi&body=x%20y&cc=b@example.org&bcc=c@example.org"}},
      {"mailto:a@example.org?attach=/etc/passwd", false, false, {"mailto:a@example.org"}},
      {"ftp://example.org/file", false, false, {}},
      {"file:///etc/passwd", false, false, {}},
      {"javascript:alert(1)", false, false, {}},
      {"blob:orvanta://localhost/4f1c", false, true, {}},
      {"data:text/html,<p>x</p>", false, true, {}},
      {"about:blank", false, true, {}},
      {"not a url", false, false, {}},
      {"", false, false, {}},
      // Redirects never leave the app's origin and never open anything.
      {"https://example.org/", true, false, {}},
      {"mailto:a@example.org", true, false, {}},
      {"about:blank", true, false, {}},
      {"orvanta://localhost/admin", true, false, {}},
      {"orvanta://localhost/next", true, true, {}},
  };
  // Each row gets its own RecordingOpener so opens recorded for one row never count against the
  // next, and SCOPED_TRACE puts the row's URL into any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingOpener opener;
    EXPECT_EQ(navigate_or_open(&opener, c.url, base, c.redirect), c.allow);
    EXPECT_EQ(opener.opened(), c.opened);
  }
}

// A failing opener and a null opener both leave navigate_or_open returning false. Each logs one
// warning naming the URL and the cause, the opener's own error text or "no opener", in call order.
TEST(NavigationPolicy, AnOpenerFailureIsLoggedAndTheNavigationStaysRefused) {
  const Url base = *parse_url("https://files.example.com");
  LogCapture log;
  RecordingOpener opener;
  opener.fail_with = "no browser";
  EXPECT_FALSE(navigate_or_open(&opener, "https://example.org/", base, false));
  // A null opener is accepted rather than dereferenced, and it is reported in the log like an
  // opener failure.
  EXPECT_FALSE(navigate_or_open(nullptr, "https://example.org/x", base, false));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "WARN orvanta_desktop_lib: could not open https://example.org/ in the system "
                "browser: no browser",
                "WARN orvanta_desktop_lib: could not open https://example.org/x in the system "
                "browser: no opener"}));
}

}  // namespace
}  // namespace orvanta::testing
