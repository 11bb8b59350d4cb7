// What the proxies cost: small JSON requests through route_request's /api/ proxy against the
// same requests sent straight from the API client (five runs; the median of their p50s and
// p99s), and 64 MiB /__s3 GETs against direct GETs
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
#include "fakes/encode_component.h"
#include "http/curl/curl_client.h"
#include "lib/app.h"
#include "lib/router.h"
#include "proxy/upstream.h"
#include "rig/aims.h"

namespace {

using namespace orvanta;
using Steady = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kRequests = 3000;
constexpr int kRuns = 5;
constexpr int kBigRounds = 6;
// 64u << 20 is 67,108,864 bytes, the size of the object the big GETs fetch.
constexpr std::size_t kBigBytes = 64u << 20;

double micros(Steady::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy, sorts it and picks a nearest rank: the index is p*(n-1)+0.5, truncated. For
// n = 3000 and p = 0.99 that is 2969.01 + 0.5, so index 2969; for p = 0.5 and five values it is
// 2.5, so index 2, the middle. values must hold at least one element.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// With an even count the rounding takes the upper middle: for six values, 0.5*5+0.5 = 3, the
// fourth after sorting.
double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

// Members are built in declaration order (service, runtime, app), so the constructor body can
// already use both service and runtime. They are torn down in reverse, so the fake outlives the
// app and the runtime.
struct Bench {
  Bench(const std::filesystem::path& dir)
      : service(testing::FakeServiceOptions{.state_dir = dir / "fake"}) {
    app.runtime = &runtime;
    // The upstream points at the fake's URL and trusts its CA, with its connect_to mapping. Any
    // failure ends the process here, because the bench has nothing to measure without an upstream.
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
    // Both sides pay the same co_spawn hand-off to the runtime and the same future wait. What
    // separates their timings is the router's work.
    const auto start = Steady::now();
    Reply reply = boost::asio::co_spawn(runtime.executor(), route_request(app, request),
                                        boost::asio::use_future)
                      .get();
    const double us = micros(Steady::now() - start);
    // Only a 2xx reply counts its body. An error reply reports 0 bytes, so the caller's size check
    // flags it as well.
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
    // A failed send and a non-2xx status both give 0 bytes.
    bytes = reply && reply->status / 100 == 2 ? reply->body.size() : 0;
    return us;
  }

  testing::FakeService service;
  Runtime runtime{2, 2};
  App app;
};

void small_json(Bench& b, bench::Aims& aims) {
  const std::string body = R"({"user":{"id":"u1","email":"robin@orvanta.test"},"ok":true})";
  b.service.set_reply("GET", "/api/ping",
                      testing::FakeReply{200, {{"content-type", "application/json"}}, body});
  Request page{.method = "GET",
               .path = "/api/ping",
               .query = "folder=x",
               .headers = {{"accept", "application/json"}, {"origin", "orvanta://localhost"}}};
  // The straight request spells out the full URL with the same query. It also carries the client
  // header itself, so both sides ask the fake for the same thing.
  http::Request straight{.method = "GET",
                         .url = b.service.base_url() + "/api/ping?folder=x",
                         .headers = {{"accept", "application/json"},
                                     {std::string(kClientHeaderName), client_header_value()}}};
  // Uses the upstream's own API client, so the direct side shares the proxy's transport settings.
  const auto client = b.app.upstream.api_client;

  std::size_t bytes = 0;
  // These warm-up rounds are untimed and alternate the two sides as the timed runs do.
  for (int i = 0; i < kWarmUp; ++i) {
    b.through_proxy(page, bytes);
    b.direct(client, straight, bytes);
  }
  // Five runs; each run's p50 and p99, and the median of the five of each.
  std::vector<double> p50d, p99d, p50p, p99p, r50, r99;
  std::printf("/api/ small JSON (%d runs of %d requests each way, %zu-byte body)\n", kRuns,
              kRequests, body.size());
  std::printf("  run   direct p50 us   p99 us   proxied p50 us   p99 us   ratio p50   p99\n");
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> proxied;
    std::vector<double> direct;
    // Interleaved, so drifts of the machine hit both sides alike.
    for (int i = 0; i < kRequests; ++i) {
      // Clears the fake's request log every 500 requests, so its growth across 3000 requests stays
      // bounded.
      if (i % 500 == 0) b.service.clear_requests();
      proxied.push_back(b.through_proxy(page, bytes));
      if (bytes != body.size()) std::fprintf(stderr, "proxy: unexpected reply\n");
      direct.push_back(b.direct(client, straight, bytes));
      if (bytes != body.size()) std::fprintf(stderr, "direct: unexpected reply\n");
    }
    p50d.push_back(percentile(direct, 0.5));
    p99d.push_back(percentile(direct, 0.99));
    p50p.push_back(percentile(proxied, 0.5));
    p99p.push_back(percentile(proxied, 0.99));
    // Each run's ratio is taken before any medians. What is reported is the median of the ratios,
    // not the ratio of the medians.
    r50.push_back(p50p.back() / p50d.back());
    r99.push_back(p99p.back() / p99d.back());
    std::printf("  %3d   %13.1f   %6.1f   %14.1f   %6.1f   %9.3f   %5.3f\n", run + 1, p50d.back(),
                p99d.back(), p50p.back(), p99p.back(), r50.back(), r99.back());
  }
  std::printf("  median %12.1f   %6.1f   %14.1f   %6.1f   %9.3f   %5.3f\n", median(p50d),
              median(p99d), median(p50p), median(p99p), median(r50), median(r99));
  aims.at_most("api_proxy_p50_vs_direct", median(r50), 1.15, 3);
  aims.at_most("api_proxy_p99_vs_direct", median(r99), 1.15, 3);
}

void big_gets(Bench& b, bench::Aims& aims) {
  constexpr std::string_view kBucket = "orvanta-bench";
  std::string object(kBigBytes, '\0');
  // Fills the object with a pattern instead of zeros. i = 0 gives 7, i = 1 gives 138, and i = 2
  // gives 269, which wraps to 13.
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>(i * 131 + 7);
  b.service.put_object(kBucket, "big/0", std::move(object), "application/octet-stream");
  const std::string url = b.service.presign("GET", kBucket, "big/0");
  // The presigned URL is percent-encoded into the u= query that /__s3 reads.
  Request page{.method = "GET", .path = "/__s3", .query = "u=" + testing::encode_component(url)};
  http::Request straight{.method = "GET", .url = url};
  const auto client = b.app.upstream.storage_client;

  std::size_t bytes = 0;
  // One untimed GET on each side before the timed rounds.
  b.through_proxy(page, bytes);
  b.direct(client, straight, bytes);
  std::vector<double> proxied;
  std::vector<double> direct;
  // Throughput is MiB over seconds: 64 MiB fetched in 0.2 s gives 320 MiB/s.
  const double mib = static_cast<double>(kBigBytes) / (1 << 20);
  for (int i = 0; i < kBigRounds; ++i) {
    // Clearing each round keeps the fake's log of six 64 MiB GETs from piling up.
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
  std::printf("  ratio    %8.3f\n", tp / td);
  aims.at_least("s3_proxy_get_vs_direct", tp / td, 0.80, 3);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvanta-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, so dir names the folder it made.
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(tmpl);
  // The log sink is installed before Bench is built, so the proxy's logging goes to a real file
  // for every timed request.
  if (Status s = log::install_file_sink(dir / "log"); !s) {
    std::fprintf(stderr, "log: %s\n", s.error().c_str());
    return 1;
  }
  bench::Aims aims;
  {
    Bench b(dir);
    small_json(b, aims);
    big_gets(b, aims);
  }
  std::printf("\n");
  aims.print();
  // The error_code overload is used so that a failed removal is ignored instead of thrown.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
