// Presigned storage URLs as S3 issues and checks them: AWS Signature Version 4 in the query
// string (AWS4-HMAC-SHA256 over the canonical request: method, URI-encoded path, sorted query
// without the signature, the signed headers, UNSIGNED-PAYLOAD), under an access key and secret
// the fake is given or makes up. A link expires X-Amz-Expires seconds after its X-Amz-Date on
// the fake's clock; expire_all() moves that clock past every link signed so far.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http_message.h"

namespace orvanta::testing {

inline constexpr std::string_view kStorageRegionHost = "s3.us-east-1.amazonaws.com";
inline constexpr std::string_view kStorageDomain = ".amazonaws.com";
inline constexpr std::string_view kStorageRegion = "us-east-1";

enum class UrlStyle { virtual_host, path };

// Where a storage request points: the bucket and the decoded object key.
struct StorageAddress {
  std::string bucket;
  std::string key;
};

struct PresignOptions {
  UrlStyle style = UrlStyle::virtual_host;
  std::int64_t expires = 3600;  // seconds; S3 allows 1 to 604800
  // Headers besides host that the link signs, with the values the request must carry.
  HeaderList signed_headers;
};

// The refusal a request's authentication earns, as S3 words it; nothing when it passes.
struct AuthRefusal {
  int status = 403;
  std::string code;
  std::string message;
};

// The parts of a SigV4 signature, shown for the known-answer test.
struct SigV4Parts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
};

// Signs a query-string (presigned) request: query holds every parameter but X-Amz-Signature,
// raw as sent. headers are the signed headers (host among them), names in any case.
SigV4Parts sigv4_query_signature(std::string_view secret, std::string_view method,
                                 std::string_view path, std::string_view query,
                                 const HeaderList& headers, std::string_view signed_header_names,
                                 std::string_view amz_date, std::string_view region);

// S3's URI encoding: unreserved characters kept, '/' kept when keep_slash, the rest %XX.
std::string s3_uri_encode(std::string_view text, bool keep_slash);

// "20130524T000000Z" of Unix seconds, and back (nothing when the text is not one).
std::string amz_date_of(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_amz_date(std::string_view text);

class Presigner {
 public:
  // A made-up access key and a fresh random secret.
  Presigner();
  // These credentials; an empty one is made up.
  Presigner(std::string access_key, std::string secret);

  // "https://{bucket}.s3.us-east-1.amazonaws.com/{key}?X-Amz-...&X-Amz-Signature=..."
  // (or "https://s3.us-east-1.amazonaws.com/{bucket}/{key}?..." in path style).
  std::string presign(std::string_view method, std::string_view bucket, std::string_view key,
                      UrlStyle style = UrlStyle::virtual_host) const;
  std::string presign(std::string_view method, std::string_view bucket, std::string_view key,
                      const PresignOptions& options) const;

  // Checks a request's query authentication and headers on the fake's clock: the algorithm,
  // the credential, the date and lifetime, every x-amz-* header signed, then the signature.
  std::optional<AuthRefusal> check(std::string_view method, std::string_view path,
                                   std::string_view query, const HeaderList& headers) const;

  // Every URL signed so far now reads as expired, as when links outlive their lifetime: the
  // fake's clock moves on past the last of them.
  void expire_all();
  // The fake's clock, Unix seconds: the system's plus what expire_all() added.
  std::int64_t now() const;
  // Sets the fake's clock to that time; it runs on from there.
  void move_clock_to(std::int64_t unix_seconds);
  const std::string& access_key() const { return access_key_; }

 private:
  std::string access_key_;
  std::string secret_;
  mutable std::mutex mutex_;
  std::int64_t offset_ = 0;               // seconds the fake's clock runs ahead
  mutable std::int64_t last_expiry_ = 0;  // on the fake's clock, of the links signed so far
};

// The bucket and key of a request from its Host header and target: virtual-host style when
// labels come before the "s3" (or "s3-...") label, else path style. Nothing when the host
// is not under the storage domain or names no bucket.
std::optional<StorageAddress> parse_storage_address(std::string_view host, std::string_view path);

// Percent-decodes text ('+' stays '+'); nothing on a broken escape.
std::optional<std::string> percent_decode(std::string_view text);
// The form-decoded value of the first query parameter whose decoded name equals name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace orvanta::testing
