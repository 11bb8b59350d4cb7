// The cookie store's Set-Cookie reader. Input: one byte choosing the reply's URL, then
// Set-Cookie values, one a line. Promises: the Cookie header is "name=value" pairs of names
// that the lines set, never reaches a host outside the cookies' domain, gives a plain-http URL
// nothing that the https URL does not get, and is empty once the host's cookies are expired;
// an Expires date that reads is a real date and reads the same again when written back.
#include <array>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz.h"
#include "http/cookie_jar.h"

namespace orvanta {
namespace {

constexpr std::array<std::string_view, 4> kReplyUrls = {
    "https://files.orvanta.test/api/login", "https://a.b.files.orvanta.test/x/y/z",
    "https://127.0.0.1:8443/", "https://[::1]/api/"};

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> pieces(const std::optional<WipedString>& header) {
  std::vector<std::string> out;
  if (!header) return out;
  const std::string_view text(header->data(), header->size());
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find("; ", start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 2;
  }
}

// Writes Unix seconds as an RFC 1123 date (H. Hinnant's civil_from_days).
std::string http_date(std::int64_t t) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("Xyz, {:02} {} {:04} {:02}:{:02}:{:02} GMT", d, kMonths[m - 1], y, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  if (size == 0) return 0;
  const Url url = *parse_url(kReplyUrls[data[0] % kReplyUrls.size()]);
  std::string_view rest = fuzz::text_of(data + 1, size - 1);

  fuzz::FixedClock clock;
  http::CookieJar jar(clock);
  std::set<std::string> names;
  std::size_t lines = 0;
  while (!rest.empty() && lines < 64) {
    const auto [line, next] = fuzz::split_once(rest, '\n');
    rest = next;
    ++lines;
    if (const auto t = http::parse_cookie_date(line)) {
      FUZZ_CHECK(*t >= -11644473600 && *t <= 253402300799);  // 1601-01-01 .. 9999-12-31
      FUZZ_CHECK(http::parse_cookie_date(http_date(*t)) == *t);
    }
    const std::string_view pair = line.substr(0, line.find(';'));
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      names.emplace(trim_ws(pair.substr(0, eq)));
    }
    jar.set_cookie(url, line);
  }

  const std::vector<std::string> sent = pieces(jar.cookie_header(url));
  FUZZ_CHECK(sent.size() <= jar.size());
  for (const std::string& piece : sent) {
    const auto eq = piece.find('=');
    FUZZ_CHECK(eq != std::string::npos && eq > 0);
    FUZZ_CHECK(names.contains(piece.substr(0, eq)));
  }

  FUZZ_CHECK(!jar.cookie_header(*parse_url("https://unrelated.example/")));

  Url plain = url;
  plain.scheme = "http";
  plain.port = url.effective_port();
  std::size_t at = 0;
  for (const std::string& piece : pieces(jar.cookie_header(plain))) {
    while (at < sent.size() && sent[at] != piece) ++at;
    FUZZ_CHECK(at < sent.size());  // in the https header, in the same order
    ++at;
  }

  jar.expire_host(url.host);
  FUZZ_CHECK(!jar.cookie_header(url));
  FUZZ_CHECK(jar.size() == 0);
  return 0;
}
