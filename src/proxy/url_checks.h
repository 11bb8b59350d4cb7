// The proxies' URL and header checks: which proxied paths are admin consoles, which URLs are
// presigned object-storage URLs of the product's own buckets, and which headers cross the
// proxies in each direction. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace orvanta {

// The public domain of the object storage, with its leading dot.
inline constexpr std::string_view kStorageDomainSuffix = ".amazonaws.com";
inline constexpr std::string_view kBucketPrefix = "orvanta-";

// The segments of a path as servers commonly fold it: up to three rounds of
// percent-decoding, lower case, backslashes as slashes, ";" parameters cut off, white space,
// NUL and trailing dots trimmed, empty segments dropped and dot segments applied.
std::vector<std::string> folded_path_segments(std::string_view path);

// /api/admin and /api/org-admin (and below them), as the path folds.
bool is_admin_path(std::string_view path);

// The path begins with "/api/" and stays below /api however it folds.
bool stays_under_api(std::string_view path);

// The parsed URL when text is an https URL of a product bucket under the storage domain, on
// port 443, without user info, with X-Amz-Signature in its query; else nothing. The host has
// no empty label, and after its "s3" (or "s3-…") label come only regions, "dualstack" and
// "accelerate". The bucket is read from the parsed URL, dot segments removed: the URL to send.
std::optional<Url> is_presigned_s3_url(std::string_view text);

// Page request headers that the API proxy never forwards, and service reply headers that it
// never returns (names compared in lower case).
bool api_request_header_dropped(std::string_view name);
bool api_reply_header_dropped(std::string_view name);

// Page request headers that the storage proxy forwards, and storage reply headers it returns.
// An x-amz-* header is forwarded only when the link signs it (header_signed_by_link): storage
// refuses a presigned request that carries one it does not sign.
bool storage_request_header_forwarded(std::string_view name);
// Whether name (any case) is among the link's X-Amz-SignedHeaders, given the link's query.
bool header_signed_by_link(const std::optional<std::string>& query, std::string_view name);
bool storage_reply_header_returned(std::string_view name);

}  // namespace orvanta
