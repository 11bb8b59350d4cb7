/*
 * Signs and checks S3 Signature Version 4 query-string URLs for the fake storage, plus the host,
 * path and query helpers its handler uses. presign builds a URL under kStorageRegionHost and hands
 * its query to sigv4_query_signature; check pulls the same parameters back out of a request,
 * refuses with S3-style codes, and recomputes the signature with that same function, so both sides
 * share one canonical form. A mutex guards a clock offset and the latest expiry handed out, which
 * move_clock_to and expire_all shift so a test can age links without waiting.
 */
#include "fake_service/presigner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvanta::testing {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// check refuses any X-Amz-Expires above this.
constexpr std::int64_t kMaxExpires = 604800;  // a week, S3's longest link
// check still accepts a date this many seconds ahead of its clock before refusing it as not valid
// yet.
constexpr std::int64_t kClockSkew = 900;      // S3 takes a date up to 15 minutes ahead

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Returns the raw MAC bytes, not hex, because the SigV4 key chain feeds each MAC in as the next
// key. Throws on failure.
std::string hmac_sha256(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac,
                &mac_size) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), mac_size);
}

std::string sha256_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, text.data(), text.size(), md, &n) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(md, n);
}

// The bytes s3_uri_encode leaves as they are.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// -1 marks a non-hex character, which percent_decode treats as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts: "a;;b" gives "a", "", "b", and "" gives one empty part, so check's count of
// exactly five credential parts sees every slash.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A header value as SigV4 signs it: trimmed, inner runs of spaces as one.
std::string canonical_value(std::string_view value) {
  // A pending space is written only before the next visible character, and only once out is
  // non-empty, so "  a \t b " becomes "a b".
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The query's parameters, decoded, without X-Amz-Signature; nothing on a broken escape.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// An empty query gives an empty list, not nullopt; "&&" gaps are skipped, and a pair without '='
// gets an empty value.
std::optional<QueryPairs> query_pairs(std::string_view query) {
  QueryPairs pairs;
  if (query.empty()) return pairs;
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq));
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

// Names and values are encoded before sorting, so the order follows the encoded bytes; "b=2&a=1"
// comes out as "a=1&b=2".
std::string canonical_query(QueryPairs pairs) {
  for (auto& [name, value] : pairs) {
    name = s3_uri_encode(name, false);
    value = s3_uri_encode(value, false);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The signature is left out so that a URL's own X-Amz-Signature never takes part in what it
    // signs.
    if (name == "X-Amz-Signature") continue;
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  // At most 18 digits, so the value always fits in int64. from_chars takes a leading '-', which
  // check refuses afterwards, and any trailing text fails.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

AuthRefusal query_error(std::string message) {
  return AuthRefusal{400, "AuthorizationQueryParametersError", std::move(message)};
}

// "AKIA" followed by 16 characters, each picked from the 32-letter table by the low five bits of a
// random byte.
std::string made_up_access_key() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random access key");
  std::string key = "AKIA";
  for (unsigned char r : random) key += letters[r & 31];
  return key;
}

// 40 characters, each picked from the 64-letter table by the low six bits of a random byte; the
// random bytes are wiped afterwards.
std::string random_secret() {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char random[40];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random secret");
  std::string secret;
  for (unsigned char r : random) secret += letters[r & 63];
  OPENSSL_cleanse(random, sizeof random);
  return secret;
}

}  // namespace

// Escapes every other byte as %XX in upper-case hex; with keep_slash "a b/c" becomes "a%20b/c",
// and without it the slash becomes %2F.
std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// UTC in the compact form of eight date digits, 'T', six time digits and 'Z', the exact shape
// parse_amz_date accepts.
std::string amz_date_of(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::optional<std::int64_t> parse_amz_date(std::string_view text) {
  // Only that 16-character shape passes: digits everywhere but the 'T' and the final 'Z'.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm utc{};
  utc.tm_year = field(0, 4) - 1900;
  utc.tm_mon = field(4, 2) - 1;
  utc.tm_mday = field(6, 2);
  utc.tm_hour = field(9, 2);
  utc.tm_min = field(11, 2);
  utc.tm_sec = field(13, 2);
  if (utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
      utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60)
    return std::nullopt;
  const std::time_t t = timegm(&utc);
  // timegm rolls days that don't exist in the month, and second 60, into a later time, so
  // formatting it back differs and the text is refused.
  if (amz_date_of(t) != text) return std::nullopt;  // 31 February and the like
  return static_cast<std::int64_t>(t);
}

SigV4Parts sigv4_query_signature(std::string_view secret, std::string_view method,
                                 std::string_view path, std::string_view query,
                                 const HeaderList& headers, std::string_view signed_header_names,
                                 std::string_view amz_date, std::string_view region) {
  // The canonical request is the method, the path decoded and re-encoded with slashes kept, the
  // canonical query, one name:value line per signed name, a blank line, the names, and
  // UNSIGNED-PAYLOAD in place of a body hash.
  SigV4Parts parts;
  const auto pairs = query_pairs(query);
  const auto decoded_path = percent_decode(path);
  std::string& canonical = parts.canonical_request;
  canonical.append(method).append("\n");
  // A path that won't decode is encoded as received instead.
  canonical.append(s3_uri_encode(decoded_path.value_or(std::string(path)), true)).append("\n");
  // A query with a broken escape contributes an empty canonical query; check refuses such a query
  // before it gets here.
  canonical.append(canonical_query(pairs.value_or(QueryPairs{}))).append("\n");
  // Every header matching the name case-insensitively is joined with commas; a signed name with no
  // header still gets a "name:" line with an empty value.
  for (std::string_view name : split(signed_header_names, ';')) {
    std::string joined;
    for (const auto& [header, value] : headers) {
      if (!equals_ignoring_case(header, name)) continue;
      if (!joined.empty()) joined += ',';
      joined += canonical_value(value);
    }
    canonical.append(lower_case(name)).append(":").append(joined).append("\n");
  }
  canonical.append("\n").append(signed_header_names).append("\nUNSIGNED-PAYLOAD");

  const std::string_view day = amz_date.substr(0, 8);
  const std::string scope = std::string(day) + "/" + std::string(region) + "/s3/aws4_request";
  parts.string_to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + scope +
                         "\n" + sha256_hex(canonical);
  // The signing key is a chain of HMACs over the day, region, "s3" and "aws4_request", starting
  // from "AWS4" plus the secret; the last key signs the string to sign.
  std::string key = "AWS4" + std::string(secret);
  std::string k = hmac_sha256(key, day);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, "s3");
  k = hmac_sha256(k, "aws4_request");
  const std::string mac = hmac_sha256(k, parts.string_to_sign);
  parts.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  // The secret-derived key material is wiped once the signature is made.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(k.data(), k.size());
  return parts;
}

Presigner::Presigner() : Presigner({}, {}) {}

// An empty access key or secret is replaced by a random one, so the default constructor gets both
// at random.
Presigner::Presigner(std::string access_key, std::string secret)
    : access_key_(access_key.empty() ? made_up_access_key() : std::move(access_key)),
      secret_(secret.empty() ? random_secret() : std::move(secret)) {}

std::int64_t Presigner::now() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(std::time(nullptr)) + offset_;
}

std::string Presigner::presign(std::string_view method, std::string_view bucket,
                               std::string_view key, UrlStyle style) const {
  return presign(method, bucket, key, PresignOptions{.style = style});
}

std::string Presigner::presign(std::string_view method, std::string_view bucket,
                               std::string_view key, const PresignOptions& options) const {
  std::int64_t signed_at = 0;
  {
    std::lock_guard lock(mutex_);
    // last_expiry_ keeps the latest moment any URL handed out stays valid, which expire_all jumps
    // past.
    signed_at = static_cast<std::int64_t>(std::time(nullptr)) + offset_;
    last_expiry_ = std::max(last_expiry_, signed_at + options.expires);
  }
  const std::string date = amz_date_of(signed_at);
  std::string host;
  std::string path = "/";
  // Virtual-host style puts the bucket in the host name; path style puts it as the first path
  // segment.
  if (options.style == UrlStyle::virtual_host) {
    host.append(bucket).append(".").append(kStorageRegionHost);
  } else {
    host = kStorageRegionHost;
    path.append(bucket).append("/");
  }
  path += s3_uri_encode(key, /*keep_slash=*/true);

  // host is always signed. The names are lower-cased, sorted and deduplicated, so "Content-Type"
  // and "host" give "content-type;host".
  HeaderList headers = options.signed_headers;
  headers.emplace_back("host", host);
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(lower_case(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string signed_names;
  for (const auto& name : names) {
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }

  std::string query = "X-Amz-Algorithm=" + std::string(kAlgorithm);
  // The credential is encoded whole, so its slashes travel as %2F and are restored by query_pairs
  // in check.
  query +=
      "&X-Amz-Credential=" + s3_uri_encode(access_key_ + "/" + date.substr(0, 8) + "/" +
                                               std::string(kStorageRegion) + "/s3/aws4_request",
                                           false);
  query += "&X-Amz-Date=" + date;
  query += "&X-Amz-Expires=" + std::to_string(options.expires);
  query += "&X-Amz-SignedHeaders=" + s3_uri_encode(signed_names, false);
  const SigV4Parts parts = sigv4_query_signature(secret_, method, path, query, headers,
                                                 signed_names, date, kStorageRegion);
  // The signature goes last; canonical_query skips it, so check can sign the received query as it
  // stands.
  return "https://" + host + path + "?" + query + "&X-Amz-Signature=" + parts.signature;
}

std::optional<AuthRefusal> Presigner::check(std::string_view method, std::string_view path,
                                            std::string_view query,
                                            const HeaderList& headers) const {
  const auto pairs = query_pairs(query);
  // A broken percent escape anywhere in the query is a 400, before any parameter is looked at.
  if (!pairs) return query_error("The query string is not well-formed.");
  // Returns the first occurrence of a name; later duplicates are ignored.
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : *pairs) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  const auto algorithm = param("X-Amz-Algorithm");
  const auto credential = param("X-Amz-Credential");
  const auto date = param("X-Amz-Date");
  const auto expires = param("X-Amz-Expires");
  const auto signed_names = param("X-Amz-SignedHeaders");
  const auto signature = param("X-Amz-Signature");
  // With none of the three core parameters the request counts as anonymous and gets 403, not the
  // 400 for a partial set.
  if (!algorithm && !credential && !signature) {
    return AuthRefusal{403, "AccessDenied", "Access Denied"};  // an anonymous request
  }
  if (!algorithm || !credential || !date || !expires || !signed_names || !signature) {
    return query_error(
        "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
        "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.");
  }
  if (*algorithm != kAlgorithm) {
    return query_error("X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"");
  }
  // The credential is already decoded here, so its five parts split on real slashes.
  const auto scope = split(*credential, '/');
  if (scope.size() != 5) {
    return query_error(
        "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
        "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".");
  }
  // The access key is compared before the date and scope, so a wrong key is a 403 whatever else is
  // wrong.
  if (scope[0] != access_key_) {
    return AuthRefusal{403, "InvalidAccessKeyId",
                       "The AWS Access Key Id you provided does not exist in our records."};
  }
  const auto signed_at = parse_amz_date(*date);
  if (!signed_at) {
    return query_error("X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
  }
  // The day in the credential must equal the first eight characters of X-Amz-Date.
  if (scope[1] != std::string_view(*date).substr(0, 8)) {
    return query_error("Error parsing the X-Amz-Credential parameter; incorrect date format \"" +
                       std::string(scope[1]) +
                       "\". This date in the credential must be in the "
                       "format \"yyyyMMdd\".");
  }
  if (scope[2] != kStorageRegion) {
    return query_error("Error parsing the X-Amz-Credential parameter; the region '" +
                       std::string(scope[2]) + "' is wrong; expecting '" +
                       std::string(kStorageRegion) + "'");
  }
  if (scope[3] != "s3") {
    return query_error("Error parsing the X-Amz-Credential parameter; incorrect service \"" +
                       std::string(scope[3]) + "\". This endpoint belongs to \"s3\".");
  }
  if (scope[4] != "aws4_request") {
    return query_error("Error parsing the X-Amz-Credential parameter; incorrect terminal \"" +
                       std::string(scope[4]) + "\". This endpoint uses \"aws4_request\".");
  }
  const auto lifetime = whole_number(*expires);
  if (!lifetime || *lifetime < 0) return query_error("X-Amz-Expires must be non-negative");
  if (*lifetime > kMaxExpires) {
    return query_error("X-Amz-Expires must be less than a week (in seconds) that is 604800");
  }
  // Signed at T with X-Amz-Expires 60, the link passes up to clock T+60 and expires at T+61; a
  // date more than 900 seconds ahead is not yet valid.
  const std::int64_t clock = now();
  if (clock + kClockSkew < *signed_at) {
    return AuthRefusal{403, "AccessDenied", "Request is not valid yet"};
  }
  if (clock > *signed_at + *lifetime) {
    return AuthRefusal{403, "AccessDenied", "Request has expired"};
  }

  const auto names = split(*signed_names, ';');
  if (std::find(names.begin(), names.end(), "host") == names.end()) {
    return query_error("Query-string authentication requires the host header to be signed.");
  }
  // Each name must be non-empty and already lower-case.
  for (std::string_view name : names) {
    if (name.empty() || lower_case(name) != name) {
      return query_error("X-Amz-SignedHeaders is not a sorted list of lower-case names.");
    }
  }
  // Any x-amz- header in the request whose name was not signed is refused, even when the signature
  // would match.
  for (const auto& [name, value] : headers) {
    if (!lower_case(name).starts_with("x-amz-")) continue;
    if (std::find(names.begin(), names.end(), lower_case(name)) == names.end()) {
      return AuthRefusal{403, "AccessDenied",
                         "There were headers present in the request which were not signed"};
    }
  }
  // Recomputed from the request's own path, query and headers.
  const SigV4Parts expected = sigv4_query_signature(secret_, method, path, query, headers,
                                                    *signed_names, *date, kStorageRegion);
  // CRYPTO_memcmp takes time independent of where the bytes differ; the sizes are compared first
  // because it reads signature->size() bytes from both.
  if (expected.signature.size() != signature->size() ||
      CRYPTO_memcmp(expected.signature.data(), signature->data(), signature->size()) != 0) {
    return AuthRefusal{403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided. Check your key and signing method."};
  }
  // nullopt means the request is accepted.
  return std::nullopt;
}

void Presigner::move_clock_to(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  // From here now() and presign read unix_seconds, advancing with the wall clock.
  offset_ = unix_seconds - static_cast<std::int64_t>(std::time(nullptr));
}

void Presigner::expire_all() {
  std::lock_guard lock(mutex_);
  const std::int64_t clock = static_cast<std::int64_t>(std::time(nullptr)) + offset_;
  // Moves the clock one second past the latest expiry signed so far, so every URL handed out
  // before fails as expired: at clock 1000 with last expiry 1300 the offset grows by 301. When
  // already past, it moves just one second.
  offset_ += std::max<std::int64_t>(0, last_expiry_ - clock) + 1;
}

std::optional<StorageAddress> parse_storage_address(std::string_view host, std::string_view path) {
  // Drops a port after the last ':'; the name must end with kStorageDomain and be longer than it.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const std::string name = lower_case(host);
  if (name.size() <= kStorageDomain.size() ||
      name.compare(name.size() - kStorageDomain.size(), kStorageDomain.size(), kStorageDomain) != 0)
    return std::nullopt;
  auto labels = split(name, '.');
  std::size_t s3 = labels.size();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The first label that is "s3" or starts with "s3-" splits the host: the labels before it form
    // the bucket, joined with dots.
    if (labels[i] == "s3" || labels[i].starts_with("s3-")) {
      s3 = i;
      break;
    }
  }
  if (s3 == labels.size()) return std::nullopt;
  if (path.empty() || path.front() != '/') return std::nullopt;
  StorageAddress address;
  std::string_view rest = path.substr(1);
  if (s3 > 0) {
    for (std::size_t i = 0; i < s3; ++i) {
      if (i > 0) address.bucket += '.';
      address.bucket.append(labels[i]);
    }
  } else {
    auto slash = rest.find('/');
    // With nothing before that label, the bucket is the first path segment, lower-cased, and the
    // rest of the path is the key.
    address.bucket = lower_case(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  // An empty bucket, as for path "/" in path style, gives nullopt.
  if (address.bucket.empty()) return std::nullopt;
  // The key is percent-decoded, so "/a%20b" gives the key "a b"; a broken escape refuses the whole
  // address.
  auto key = percent_decode(rest);
  if (!key) return std::nullopt;
  address.key = std::move(*key);
  return address;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after '%': "%41" decodes, while "%4" at the end gives
    // nullopt. '+' is left as it is.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Unlike query_pairs, '+' becomes a space before decoding. Names that don't decode are skipped,
// and the first name that matches returns its decoded value, or nullopt when that value is broken.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string raw_name(pair.substr(0, eq));
    std::string raw_value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    std::replace(raw_name.begin(), raw_name.end(), '+', ' ');
    std::replace(raw_value.begin(), raw_value.end(), '+', ' ');
    auto decoded_name = percent_decode(raw_name);
    if (!decoded_name || *decoded_name != name) continue;
    return percent_decode(raw_value);
  }
  return std::nullopt;
}

}  // namespace orvanta::testing
