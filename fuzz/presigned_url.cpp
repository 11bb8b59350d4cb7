// The storage proxy's presigned-URL check. Promise: an accepted URL leads to a product bucket
// under the storage domain on port 443 over https, and curl, which the transport hands the
// URL's text to, reads the same scheme, host, port and bucket from it (or refuses it).
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/text.h"
#include "fuzz.h"
#include "proxy/url_checks.h"

namespace orvanta {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> curl_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  std::string text(raw);
  curl_free(raw);
  return text;
}

// The bucket as storage reads it: the labels before the first "s3" or "s3-…" label, or
// for a host that starts with that label the first path segment.
std::string bucket_of(std::string_view host, std::string_view path) {
  std::size_t start = 0;
  while (start < host.size()) {
    const auto end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label == "s3" || label.starts_with("s3-")) {
      if (start > 0) return std::string(host.substr(0, start - 1));
      break;
    }
    start = end + 1;
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  return ascii_lower(path.substr(0, path.find('/')));
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view input = fuzz::text_of(data, size);
  const std::optional<Url> url = is_presigned_s3_url(input);
  if (!url) return 0;

  FUZZ_CHECK(url->scheme == "https");
  FUZZ_CHECK(url->username.empty() && url->password.empty());
  FUZZ_CHECK(url->effective_port() == 443);
  FUZZ_CHECK(url->host.ends_with(kStorageDomainSuffix));
  FUZZ_CHECK(url->query && url->query->find("X-Amz-Signature") != std::string::npos);
  FUZZ_CHECK(bucket_of(url->host, url->path).starts_with(kBucketPrefix));

  // What the proxy sends on is the URL's text: it passes the same check with the same result.
  const std::string text = url->text();
  const std::optional<Url> again = is_presigned_s3_url(text);
  FUZZ_CHECK(again && again->host == url->host && again->path == url->path);

  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  FUZZ_CHECK(parsed != nullptr);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return 0;  // the transport refuses what curl cannot read
  }
  const auto scheme = curl_part(parsed.get(), CURLUPART_SCHEME, 0);
  const auto host = curl_part(parsed.get(), CURLUPART_HOST, 0);
  const auto port = curl_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = curl_part(parsed.get(), CURLUPART_PATH, 0);
  FUZZ_CHECK(scheme && *scheme == "https");
  FUZZ_CHECK(host && ascii_lower(*host) == url->host);
  FUZZ_CHECK(port && *port == "443");
  FUZZ_CHECK(path && bucket_of(ascii_lower(*host), *path) == bucket_of(url->host, url->path));
  return 0;
}
