#include "fake_service/presigner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "fake_service/http_message.h"

namespace orvanta::testing {

namespace {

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

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string encode(std::string_view text, bool keep_slash) {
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string amz_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

Presigner::Presigner() {
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random signing key");
  secret_.assign(reinterpret_cast<const char*>(key), sizeof key);
  OPENSSL_cleanse(key, sizeof key);
}

std::string Presigner::sign(std::string_view method, const StorageAddress& address,
                            std::uint64_t generation) const {
  std::string text;
  text.append(method).append("\n").append(lower_case(address.bucket)).append("\n");
  text.append(address.key).append("\n").append(std::to_string(generation));
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret_.data(), secret_.size(),
                reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac,
                &mac_size) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return hex(mac, mac_size);
}

std::string Presigner::presign(std::string_view method, std::string_view bucket,
                               std::string_view key, UrlStyle style) const {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  const std::string date = amz_date();
  std::string url = "https://";
  if (style == UrlStyle::virtual_host) {
    url.append(bucket).append(".").append(kStorageRegionHost).append("/");
  } else {
    url.append(kStorageRegionHost).append("/").append(bucket).append("/");
  }
  url += encode(key, /*keep_slash=*/true);
  url += "?X-Amz-Algorithm=AWS4-HMAC-SHA256";
  url += "&X-Amz-Credential=" +
         encode("ORVANTAFAKEKEY/" + date.substr(0, 8) + "/us-east-1/s3/aws4_request", false);
  url += "&X-Amz-Date=" + date;
  url += "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host";
  url += "&X-Amz-Signature=" +
         sign(method, StorageAddress{std::string(bucket), std::string(key)}, generation);
  return url;
}

SignatureCheck Presigner::check(std::string_view method, const StorageAddress& address,
                                std::string_view query) const {
  auto given = query_param(query, "X-Amz-Signature");
  if (!given || given->empty()) return SignatureCheck::missing;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  auto same = [&](const std::string& expected) {
    return expected.size() == given->size() &&
           CRYPTO_memcmp(expected.data(), given->data(), expected.size()) == 0;
  };
  if (same(sign(method, address, generation))) return SignatureCheck::ok;
  for (std::uint64_t g = 0; g < generation; ++g) {
    if (same(sign(method, address, g))) return SignatureCheck::expired;
  }
  return SignatureCheck::mismatch;
}

void Presigner::expire_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

std::optional<StorageAddress> parse_storage_address(std::string_view host, std::string_view path) {
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const std::string name = lower_case(host);
  if (name.size() <= kStorageDomain.size() ||
      name.compare(name.size() - kStorageDomain.size(), kStorageDomain.size(), kStorageDomain) != 0)
    return std::nullopt;
  auto labels = split(name, '.');
  std::size_t s3 = labels.size();
  for (std::size_t i = 0; i < labels.size(); ++i) {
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
    address.bucket = lower_case(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  if (address.bucket.empty()) return std::nullopt;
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
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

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
