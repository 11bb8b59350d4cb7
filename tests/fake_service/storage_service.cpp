#include "fake_service/storage_service.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <random>

namespace orvanta::testing {

namespace {

constexpr std::uint64_t kMaxPutSize = 5ULL << 30;  // S3's largest single PUT

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Never inlined into a coroutine, which could keep the generator's thread-local address across
// a suspension (clang does) and go on with another thread's generator.
[[gnu::noinline]] std::string request_id() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 16; ++i) id += digits[random() & 15];
  return id;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One byte range of a "range" header against an object of size bytes.
struct RangeAnswer {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// "bytes=a-b", "bytes=a-" and "bytes=-n". Anything else, several ranges included, is ignored
// and the whole object is sent, as S3 does.
RangeAnswer read_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || header->size() < 6 || !equals_ignoring_case(header->substr(0, 6), "bytes="))
    return {};
  std::string_view spec = header->substr(6);
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
  while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto from = spec.substr(0, dash);
  auto to = spec.substr(dash + 1);
  if (from.empty()) {
    auto suffix = number(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeAnswer::unsatisfiable};
    std::uint64_t n = std::min(*suffix, size);
    return {RangeAnswer::part, size - n, size - 1};
  }
  auto first = number(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto given = number(to);
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  if (*first >= size) return {RangeAnswer::unsatisfiable};
  return {RangeAnswer::part, *first, last};
}

// An HTTP date (RFC 9110's IMF-fixdate) of Unix seconds.
std::string http_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string_view host_of(const FakeRequest& request) {
  return request.header("host").value_or("");
}

}  // namespace

std::string_view default_s3_code(int status) {
  switch (status) {
    case 400:
      return "InvalidRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NoSuchKey";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "OperationAborted";
    case 411:
      return "MissingContentLength";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "SlowDown";
    default:
      return status >= 500 ? "InternalError" : "InvalidRequest";
  }
}

FakeReply s3_error(int status, std::string_view code, std::string_view message) {
  std::string id = request_id();
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" +
                     xml_escape(code) + "</Code><Message>" + xml_escape(message) +
                     "</Message><RequestId>" + id + "</RequestId></Error>";
  return FakeReply{
      status, {{"content-type", "application/xml"}, {"x-amz-request-id", id}}, std::move(body)};
}

std::optional<Fault> StorageService::fault_for(const FakeRequest& head) {
  auto address = parse_storage_address(host_of(head), head.path);
  if (!address) return std::nullopt;
  return faults_.take(address->key, head.method);
}

FakeReply StorageService::answer(FakeRequest request, const std::optional<Fault>& fault) {
  auto address = parse_storage_address(host_of(request), request.path);
  if (!address) {
    return s3_error(400, "InvalidURI",
                    "The request does not name a bucket under the storage domain.");
  }
  if (fault && fault->status) {
    std::string code =
        fault->s3_code.empty() ? std::string(default_s3_code(*fault->status)) : fault->s3_code;
    // The body went idle: S3's own words; any other status is a test's script.
    const std::string_view message =
        code == "RequestTimeout"
            ? "Your socket connection to the server was not read from or written to within the "
              "timeout period. Idle connections will be closed."
            : "Scripted failure.";
    return s3_error(*fault->status, code, message);
  }
  if (auto refusal = signer_.check(request.method, request.path, request.query, request.headers)) {
    return s3_error(refusal->status, refusal->code, refusal->message);
  }
  if (request.method == "GET" || request.method == "HEAD") {
    FakeReply reply = get(request, *address, fault.value_or(Fault{}));
    if (fault) {
      for (const auto& header : fault->extra_headers) reply.headers.push_back(header);
    }
    return reply;
  }
  if (request.method == "PUT") return put(request, *address);
  return s3_error(405, "MethodNotAllowed",
                  "The specified method is not allowed against this resource.");
}

FakeReply StorageService::get(const FakeRequest& request, const StorageAddress& address,
                              const Fault& fault) {
  auto object = objects_.get(address.bucket, address.key);
  if (!object) return s3_error(404, "NoSuchKey", "The specified key does not exist.");
  const std::uint64_t size = object->bytes.size();
  FakeReply reply;
  reply.headers = {
      {"content-type", object->content_type.empty() ? "binary/octet-stream" : object->content_type},
      {"etag", object->etag},
      {"accept-ranges", "bytes"},
      {"last-modified", http_date(object->modified)},
      {"x-amz-request-id", request_id()},
  };
  RangeAnswer range =
      fault.ignore_range ? RangeAnswer{} : read_range(request.header("range"), size);
  switch (range.kind) {
    case RangeAnswer::whole:
      reply.status = 200;
      reply.body = std::move(object->bytes);
      break;
    case RangeAnswer::part:
      reply.status = 206;
      reply.headers.emplace_back(
          "content-range", "bytes " + std::to_string(range.first + fault.range_start_shift) + "-" +
                               std::to_string(range.last) + "/" +
                               std::to_string(size + fault.range_total_extra));
      reply.body = object->bytes.substr(range.first, range.last - range.first + 1);
      break;
    case RangeAnswer::unsatisfiable: {
      FakeReply refusal = s3_error(416, "InvalidRange", "The requested range is not satisfiable");
      refusal.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
      return refusal;
    }
  }
  return reply;
}

std::optional<FakeReply> StorageService::refuse_head(const FakeRequest& head) {
  if (head.method != "PUT" || !parse_storage_address(host_of(head), head.path)) return std::nullopt;
  if (head.header("transfer-encoding")) {
    FakeReply reply = s3_error(501, "NotImplemented",
                               "A header you provided implies functionality that is not "
                               "implemented");
    return reply;
  }
  const auto length = head.header("content-length");
  if (!length) {
    return s3_error(411, "MissingContentLength",
                    "You must provide the Content-Length HTTP header.");
  }
  const auto size = number(*length);
  if (!size) return s3_error(400, "InvalidArgument", "The Content-Length is not a number.");
  if (*size > kMaxPutSize) {
    return s3_error(400, "EntityTooLarge",
                    "Your proposed upload exceeds the maximum allowed object size.");
  }
  return std::nullopt;
}

bool StorageService::keep_body(const FakeRequest& head) {
  return keep_bodies_.load() || head.method != "PUT";
}

FakeReply StorageService::put(FakeRequest& request, const StorageAddress& address) {
  std::string content_type(request.header("content-type").value_or(""));
  std::string etag;
  if (request.body_kept) {
    etag = etag_of(request.body);
    objects_.put(address.bucket, address.key, std::move(request.body), std::move(content_type),
                 request.headers);
  } else {
    etag = request.body_etag;
    objects_.put_digest(address.bucket, address.key, request.body_size, request.body_sha256, etag,
                        std::move(content_type), request.headers);
  }
  return FakeReply{200, {{"etag", etag}, {"x-amz-request-id", request_id()}}, {}};
}

}  // namespace orvanta::testing
