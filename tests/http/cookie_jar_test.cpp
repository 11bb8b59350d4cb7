/*
 * Checks the cookie jar against a table of Set-Cookie lines: each case feeds its lines, from their
 * source URLs, into a fresh jar on a manual clock, moves the clock and compares the Cookie header
 * built for one request URL. A second test shows expire_host dropping every cookie a host would be
 * sent, whatever its Domain or Path, while other hosts keep theirs. A third test checks the cookie
 * date parser on forms it must accept and forms it must refuse.
 */
#include "http/cookie_jar.h"

#include <gtest/gtest.h>

#include "fakes/manual_clock.h"

namespace orvanta::http {
namespace {

// Records a failure without stopping the test when the text does not parse, and hands back an
// empty Url so the case still runs and fails on its own check.
Url url(std::string_view text) {
  std::optional<Url> u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(Url{});
}

struct SetLine {
  std::string from;
  std::string line;
};

struct JarCase {
  std::string name;
  std::vector<SetLine> sets;
  std::string request;
  std::optional<std::string> header;  // none: no Cookie header
  std::uint64_t advance = 0;          // seconds between the sets and the request
};

TEST(CookieJar, SetCookieLinesGiveCookieHeaders) {
  const std::string login = "https://app.example.com/api/login";
  // Most cases set from the login URL, whose folder /api becomes the default path when a line
  // gives no usable Path. For order, b=1 and a=1 on / and then a=2 on /api give a=2; b=1; a=1: the
  // longer path comes first, then the earlier set among equal paths, and a replaced cookie keeps
  // its first place.
  const std::vector<JarCase> cases = {
      {"session cookie",
       {{login, "sid=abc; Path=/; Secure; HttpOnly"}},
       "https://app.example.com/api/me",
       "sid=abc"},
      {"secure cookie not sent over http",
       {{login, "sid=abc; Path=/; Secure"}},
       "http://app.example.com/api/me",
       std::nullopt},
      {"host-only cookie not sent to a sub-domain",
       {{login, "a=1; Path=/"}},
       "https://x.app.example.com/",
       std::nullopt},
      {"domain cookie sent to a sibling",
       {{login, "a=1; Domain=example.com; Path=/"}},
       "https://files.example.com/",
       "a=1"},
      {"leading dot of Domain ignored",
       {{login, "a=1; Domain=.Example.COM; Path=/"}},
       "https://files.example.com/x",
       "a=1"},
      {"Domain of another site refused",
       {{login, "a=1; Domain=evil.com; Path=/"}},
       "https://evil.com/",
       std::nullopt},
      {"Domain naming a sub-domain refused",
       {{login, "a=1; Domain=x.app.example.com"}},
       "https://x.app.example.com/",
       std::nullopt},
      {"IP host with its own Domain",
       {{"https://127.0.0.1/", "a=1; Domain=127.0.0.1"}},
       "https://127.0.0.1/x",
       "a=1"},
      {"Path matches below it",
       {{login, "a=1; Path=/api"}},
       "https://app.example.com/api/me",
       "a=1"},
      {"Path is not a text prefix",
       {{login, "a=1; Path=/api"}},
       "https://app.example.com/apix",
       std::nullopt},
      {"Path not sent above it",
       {{login, "a=1; Path=/api"}},
       "https://app.example.com/",
       std::nullopt},
      {"default path is the request's folder",
       {{"https://app.example.com/api/v1/login", "a=1"}},
       "https://app.example.com/api/v1/files",
       "a=1"},
      {"default path not sent above it",
       {{"https://app.example.com/api/v1/login", "a=1"}},
       "https://app.example.com/api/",
       std::nullopt},
      {"Path without a slash means the default",
       {{"https://app.example.com/api/login", "a=1; Path=x"}},
       "https://app.example.com/api/me",
       "a=1"},
      {"Max-Age=0 removes the cookie",
       {{login, "sid=abc; Path=/"}, {login, "sid=; Max-Age=0; Path=/"}},
       "https://app.example.com/",
       std::nullopt},
      {"negative Max-Age removes the cookie",
       {{login, "sid=abc; Path=/"}, {login, "sid=x; Max-Age=-1; Path=/"}},
       "https://app.example.com/",
       std::nullopt},
      {"removal of another path leaves the cookie",
       {{login, "sid=abc; Path=/"}, {login, "sid=; Max-Age=0; Path=/api"}},
       "https://app.example.com/",
       "sid=abc"},
      {"alive before Max-Age",
       {{login, "a=1; Max-Age=60; Path=/"}},
       "https://app.example.com/",
       "a=1",
       59},
      {"expired at Max-Age",
       {{login, "a=1; Max-Age=60; Path=/"}},
       "https://app.example.com/",
       std::nullopt,
       60},
      {"Expires in the past removes",
       {{login, "a=1; Path=/"}, {login, "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Path=/"}},
       "https://app.example.com/",
       std::nullopt},
      {"Expires in the future keeps",
       {{login, "a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}},
       "https://app.example.com/api/x",
       "a=1",
       86400 * 365},
      {"Max-Age wins over Expires",
       {{login, "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60; Path=/"}},
       "https://app.example.com/",
       "a=1"},
      {"unreadable Expires ignored",
       {{login, "a=1; Expires=soon; Path=/"}},
       "https://app.example.com/",
       "a=1"},
      {"attribute names in any case",
       {{login, "a=1; path=/api; SECURE; max-age=60"}},
       "http://app.example.com/api/x",
       std::nullopt},
      {"same name and path replaced",
       {{login, "a=1; Path=/"}, {login, "a=2; Path=/"}},
       "https://app.example.com/",
       "a=2"},
      {"longer path first, then older first",
       {{login, "b=1; Path=/"}, {login, "a=1; Path=/"}, {login, "a=2; Path=/api"}},
       "https://app.example.com/api/me",
       "a=2; b=1; a=1"},
      {"replaced cookie keeps its place",
       {{login, "b=1; Path=/"}, {login, "a=1; Path=/"}, {login, "b=3; Path=/"}},
       "https://app.example.com/",
       "b=3; a=1"},
      {"name and value trimmed", {{login, " a = 1 ; Path=/"}}, "https://app.example.com/", "a=1"},
      {"empty value kept", {{login, "a=; Path=/"}}, "https://app.example.com/", "a="},
      {"pair without '=' ignored",
       {{login, "novalue; Path=/"}},
       "https://app.example.com/",
       std::nullopt},
      {"empty name ignored", {{login, "=x; Path=/"}}, "https://app.example.com/", std::nullopt},
  };
  // Each case gets its own clock and jar, so no cookie or elapsed time carries over between cases;
  // advance is 0 unless a case sets it, so 59 keeps a Max-Age=60 cookie and 60 drops it.
  for (const JarCase& c : cases) {
    testing::ManualClock clock;
    CookieJar jar(clock);
    for (const SetLine& s : c.sets) jar.set_cookie(url(s.from), s.line);
    clock.advance(c.advance);
    // An absent header and an empty one are different results: the nullopt cases expect the jar to
    // give no header at all.
    const std::optional<WipedString> header = jar.cookie_header(url(c.request));
    if (c.header) {
      ASSERT_TRUE(header) << c.name;
      EXPECT_EQ(header->view(), *c.header) << c.name;
    } else {
      // Prints the unexpected header's text next to the case name, so a failure shows what would
      // have been sent.
      EXPECT_FALSE(header) << c.name << ": " << (header ? header->view() : "");
    }
  }
}

// Expiring by header text ("name=; Max-Age=0; Path=/") misses cookies with a Domain or a
// narrower Path; expire_host removes every cookie the host would be sent.
TEST(CookieJar, ExpireHostRemovesEveryCookieOfTheHost) {
  testing::ManualClock clock;
  CookieJar jar(clock);
  const Url login = url("https://app.example.com/api/login");
  jar.set_cookie(login, "sid=1; Path=/; Secure");
  jar.set_cookie(login, "narrow=2; Path=/api");
  jar.set_cookie(login, "wide=3; Domain=example.com; Path=/");
  jar.set_cookie(url("https://other.example.com/"), "other=4; Path=/");

  // The upper-case host shows that expire_host compares hosts regardless of case; the cookie with
  // the parent Domain goes too, because this host would be sent it.
  jar.expire_host("APP.example.com");

  EXPECT_FALSE(jar.cookie_header(url("https://app.example.com/api/me")));
  const auto other = jar.cookie_header(url("https://other.example.com/"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->view(), "other=4");
  // Only the other host's cookie is left: all three cookies set from the login URL are gone,
  // including the one whose Domain also covers the other host.
  EXPECT_EQ(jar.size(), 1u);
}

TEST(CookieJar, CookieDates) {
  // Each date text is paired with the value parse_cookie_date must give, or with nullopt where it
  // must refuse. The long weekday with a two-digit year and the form without commas or a zone must
  // match each other. A leap day without a zone is accepted, while an impossible day, hour 24 and
  // a too-early year are refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"29 Feb 2024 23:59:59", 1709251199},
      {"30 Feb 2024 00:00:00", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Compared as an optional, so a text that should be refused but parses to any value fails the
    // check.
    EXPECT_EQ(parse_cookie_date(text), expected) << text;
  }
}

}  // namespace
}  // namespace orvanta::http
