// The URL parser and the resolver. Input: a URL, or "base\nreference" for the resolver.
// Promises: an accepted URL is in normal form (lower-case scheme and host, no default port,
// a path from "/") and reads back as itself from its text; a resolved URL has no dot segment
// left and reads back as itself; removing dot segments twice changes nothing.
#include <string>

#include "fuzz.h"
#include "http/url.h"

namespace orvanta {
namespace {

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

bool lower_case(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void check_normal_form(const Url& url) {
  FUZZ_CHECK(!url.scheme.empty() && lower_case(url.scheme));
  FUZZ_CHECK(!url.host.empty() && lower_case(url.host));
  FUZZ_CHECK(!url.port || *url.port != default_port(url.scheme));
  FUZZ_CHECK(!url.path.empty() && url.path.front() == '/');
  const std::optional<Url> again = parse_url(url.text());
  FUZZ_CHECK(again && same(*again, url));
  const std::optional<Url> origin = parse_url(url.origin());
  FUZZ_CHECK(origin && origin->origin() == url.origin());
}

bool dot_segment_left(std::string_view path) {
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    std::string seg(path.substr(start, end - start));
    for (char& c : seg) c = (c == 'E') ? 'e' : c;
    if (seg == "." || seg == ".." || seg == "%2e" || seg == ".%2e" || seg == "%2e." ||
        seg == "%2e%2e") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view input = fuzz::text_of(data, size);

  if (const std::optional<Url> url = parse_url(input)) check_normal_form(*url);

  if (!input.empty() && input.front() == '/') {
    const std::string once = remove_dot_segments(input);
    FUZZ_CHECK(remove_dot_segments(once) == once);
    FUZZ_CHECK(!dot_segment_left(once));
  }

  const auto [base_text, reference] = fuzz::split_once(input, '\n');
  if (const std::optional<Url> base = parse_url(base_text)) {
    if (const Result<Url> resolved = resolve_url(*base, reference)) {
      check_normal_form(*resolved);
      FUZZ_CHECK(!dot_segment_left(resolved->path));
    }
  }
  return 0;
}
