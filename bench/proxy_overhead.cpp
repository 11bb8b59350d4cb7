// What the proxies cost: small JSON requests through route_request's /api/ proxy against the
// same requests sent straight from the API client, and 64 MiB /__s3 GETs against direct GETs
// on the storage client. Everything runs against the TLS fake on loopback, with the log going
// to a real file as in the product. Prints figures; never fails on speed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "fake_service/fake_service.h"
#include "http/curl/curl_client.h"
#include "lib/app.h"
#include "lib/router.h"
#include "proxy/upstream.h"

namespace {

using namespace orvanta;
using Steady = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kRequests = 3000;
constexpr int kBigRounds = 6;
constexpr std::size_t kBigBytes = 64u << 20;

double micros(Steady::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

struct Bench {
  Bench(const std::filesystem::path& dir)
      : service(testing::FakeServiceOptions{.state_dir = dir / "fake"}) {
    app.runtime = &runtime;
    Result<Upstream> up =
        make_upstream(*parse_url(service.base_url()), http::make_curl_client, system_clock(),
                      http::TransportOptions{service.ca_file().string(), service.connect_to()});
    if (!up) {
      std::fprintf(stderr, "upstream: %s\n", up.error().c_str());
      std::exit(1);
    }
    app.upstream = std::move(*up);
  }

  // One request through the router, timed from the caller's side.
  double through_proxy(const Request& request, std::size_t& bytes) {
    const auto start = Steady::now();
    Reply reply = boost::asio::co_spawn(runtime.executor(), route_request(app, request),
                                        boost::asio::use_future)
                      .get();
    const double us = micros(Steady::now() - start);
    bytes = reply.status / 100 == 2 ? reply.body.size() : 0;
    return us;
  }

  // The same request straight from our HTTP layer.
  double direct(const std::shared_ptr<http::HttpClient>& client, const http::Request& request,
                std::size_t& bytes) {
    const auto start = Steady::now();
    Result<http::Response> reply =
        boost::asio::co_spawn(runtime.executor(), client->send(request), boost::asio::use_future)
            .get();
    const double us = micros(Steady::now() - start);
    bytes = reply && reply->status / 100 == 2 ? reply->body.size() : 0;
    return us;
  }

  testing::FakeService service;
  Runtime runtime{2, 2};
  App app;
};

void small_json(Bench& b) {
  const std::string body = R"({"user":{"id":"u1","email":"robin@orvanta.test"},"ok":true})";
  b.service.set_reply("GET", "/api/ping",
                      testing::FakeReply{200, {{"content-type", "application/json"}}, body});
  Request page{.method = "GET",
               .path = "/api/ping",
               .query = "folder=x",
               .headers = {{"accept", "application/json"}, {"origin", "orvanta://localhost"}}};
  http::Request straight{.method = "GET",
                         .url = b.service.base_url() + "/api/ping?folder=x",
                         .headers = {{"accept", "application/json"},
                                     {std::string(kClientHeaderName), client_header_value()}}};
  const auto client = b.app.upstream.api_client;

  std::size_t bytes = 0;
  for (int i = 0; i < kWarmUp; ++i) {
    b.through_proxy(page, bytes);
    b.direct(client, straight, bytes);
  }
  std::vector<double> proxied;
  std::vector<double> direct;
  // Interleaved, so drifts of the machine hit both sides alike.
  for (int i = 0; i < kRequests; ++i) {
    if (i % 500 == 0) b.service.clear_requests();
    proxied.push_back(b.through_proxy(page, bytes));
    if (bytes != body.size()) std::fprintf(stderr, "proxy: unexpected reply\n");
    direct.push_back(b.direct(client, straight, bytes));
    if (bytes != body.size()) std::fprintf(stderr, "direct: unexpected reply\n");
  }
  const double p50p = percentile(proxied, 0.5), p99p = percentile(proxied, 0.99);
  const double p50d = percentile(direct, 0.5), p99d = percentile(direct, 0.99);
  std::printf("/api/ small JSON (%d requests each, %zu-byte body)\n", kRequests, body.size());
  std::printf("  direct   p50 %8.1f us   p99 %8.1f us\n", p50d, p99d);
  std::printf("  proxied  p50 %8.1f us   p99 %8.1f us\n", p50p, p99p);
  std::printf("  ratio    p50 %8.3f      p99 %8.3f      (aim: at most 1.15)\n", p50p / p50d,
              p99p / p99d);
}

void big_gets(Bench& b) {
  constexpr std::string_view kBucket = "orvanta-bench";
  std::string object(kBigBytes, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 131 + 7);
  b.service.put_object(kBucket, "big/0", std::move(object), "application/octet-stream");
  const std::string url = b.service.presign("GET", kBucket, "big/0");
  Request page{.method = "GET", .path = "/__s3", .query = "u=" + encode_component(url)};
  http::Request straight{.method = "GET", .url = url};
  const auto client = b.app.upstream.storage_client;

  std::size_t bytes = 0;
  b.through_proxy(page, bytes);
  b.direct(client, straight, bytes);
  std::vector<double> proxied;
  std::vector<double> direct;
  const double mib = static_cast<double>(kBigBytes) / (1 << 20);
  for (int i = 0; i < kBigRounds; ++i) {
    b.service.clear_requests();
    const double us_p = b.through_proxy(page, bytes);
    if (bytes != kBigBytes) std::fprintf(stderr, "proxy: short reply (%zu bytes)\n", bytes);
    proxied.push_back(mib / (us_p / 1e6));
    const double us_d = b.direct(client, straight, bytes);
    if (bytes != kBigBytes) std::fprintf(stderr, "direct: short reply (%zu bytes)\n", bytes);
    direct.push_back(mib / (us_d / 1e6));
  }
  const double tp = median(proxied), td = median(direct);
  std::printf("/__s3 GET of %.0f MiB (%d rounds each, median)\n", mib, kBigRounds);
  std::printf("  direct   %8.1f MiB/s\n", td);
  std::printf("  proxied  %8.1f MiB/s\n", tp);
  std::printf("  ratio    %8.3f            (aim: at least 0.80)\n", tp / td);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvanta-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(tmpl);
  if (Status s = log::install_file_sink(dir / "log"); !s) {
    std::fprintf(stderr, "log: %s\n", s.error().c_str());
    return 1;
  }
  {
    Bench b(dir);
    small_json(b);
    big_gets(b);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
