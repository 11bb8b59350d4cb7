// The update feed and signature readers. Input: a signature text, a line break, the feed body.
// Promises: an offer is a release newer than the running version on the feed's own https
// origin; a signature made by nobody never verifies against the build key; nothing throws.
#include "fuzz.h"
#include "updater/feed.h"
#include "updater/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view text = fuzz::text_of(data, size);
  const auto split = text.find('\n');
  const std::string_view signature = text.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? "" : text.substr(split + 1);

  static const Url feed = *parse_url("https://downloads.orvanta.test/desktop/stable/latest.json");
  const auto offer = updater::read_feed(body, feed, "1.0.3", "linux-x86_64");
  if (offer && *offer) {
    const auto url = parse_url((*offer)->url);
    FUZZ_CHECK(url && url->scheme == "https" && url->same_origin(feed));
    const auto version = updater::parse_version((*offer)->version);
    FUZZ_CHECK(version && version->pre.empty());
    FUZZ_CHECK(updater::compare_versions(*version, *updater::parse_version("1.0.3")) > 0);
  }

  updater::PublicKey key;
  key.key.fill(0x42);
  FUZZ_CHECK(!updater::verify_package(key, body, signature));
  (void)updater::parse_public_key(signature);
  return 0;
}
