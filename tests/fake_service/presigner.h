// Presigned storage URLs in the shape the service issues them: https, a bucket host under the
// storage domain (or a path-style URL), X-Amz-* query parameters and an X-Amz-Signature that
// binds the method, bucket and key. The signature is an HMAC under a key made at start, so a
// URL that was altered, or signed for another method or object, fails the check.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::testing {

inline constexpr std::string_view kStorageRegionHost = "s3.us-east-1.amazonaws.com";
inline constexpr std::string_view kStorageDomain = ".amazonaws.com";

enum class UrlStyle { virtual_host, path };

enum class SignatureCheck { ok, missing, mismatch, expired };

// Where a storage request points: the bucket and the decoded object key.
struct StorageAddress {
  std::string bucket;
  std::string key;
};

class Presigner {
 public:
  Presigner();  // a fresh random signing key

  // "https://{bucket}.s3.us-east-1.amazonaws.com/{key}?X-Amz-...&X-Amz-Signature=..."
  // (or "https://s3.us-east-1.amazonaws.com/{bucket}/{key}?..." in path style).
  std::string presign(std::string_view method, std::string_view bucket, std::string_view key,
                      UrlStyle style = UrlStyle::virtual_host) const;

  // Checks the query of a request for method against the address it reached.
  SignatureCheck check(std::string_view method, const StorageAddress& address,
                       std::string_view query) const;

  // Every URL signed so far now reads as expired, as when links outlive their lifetime.
  void expire_all();

 private:
  std::string sign(std::string_view method, const StorageAddress& address,
                   std::uint64_t generation) const;
  std::string secret_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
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
