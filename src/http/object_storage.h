// What the object-storage calls share. Storage is reached only through presigned URLs that the
// service issues, with the storage client (no cookies, no client header); the host signs
// nothing and holds no storage credentials. The calls: a streamed PUT of a whole file, a PUT of
// one sealed fragment, a GET of one fragment resumed with a range, and the pages' own requests
// through /__s3. Errors other than 5xx carry S3's XML error document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::http {

// An expired presigned link answers this.
inline constexpr int kLinkExpired = 403;

// The range header value that resumes a GET after offset bytes: "bytes={offset}-".
std::string range_from(std::uint64_t offset);

// The total after the last '/' of a content-range value ("bytes 0-9/10" gives 10); 0 (unknown)
// for a value with anything but visible ASCII and tabs, or a total that is not a number.
std::uint64_t content_range_total(std::string_view value);

// The first byte of a content-range value ("bytes 5-9/10" gives 5); nothing for any other form.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// The text between the first "<Code>" and the following "</Code>" of an S3 error document,
// kept only when it is 1 to 64 ASCII letters and digits.
std::optional<std::string> s3_error_code(std::string_view body);

// RequestTimeout, IncompleteBody and InternalError: the codes a fragment upload tries again.
bool is_retried_s3_code(std::string_view code);

}  // namespace orvanta::http
