// Our HTTP layer against the curl tool, moving the same bytes up and down over TLS on loopback:
// first to a real storage server (nginx, bench/rig/), with one stream and with eight, then to
// the fake storage of the tests, which is slower than both and so is only a second table.
// Each figure is the best of three runs; CPU is seconds per GiB moved, of our whole process or
// of the curl process.
//
//   build/bench/http_throughput [MiB]      (default 1024: 1 GiB each way)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "fake_service/fake_service.h"
#include "http/curl/curl_client.h"
#include "base/runtime.h"
#include "proxy/upstream.h"
#include "rig/aims.h"
#include "rig/crypto_cost.h"
#include "rig/curl_tool.h"
#include "rig/nginx_storage.h"
#include "rig/transfers.h"

namespace {

using namespace orvanta;
using namespace orvanta::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr std::string_view kBucket = "orvanta-bench";

// Keeps the run with the lowest wall time, and with it that same run's CPU seconds and peak
// memory, so a CPU figure belongs to the fastest run rather than being the least CPU of any run.
// The starting cost stands for no run yet, so the first take always replaces it.
struct Best {
  ProcessCost cost{1e30, 0, 0};
  void take(const ProcessCost& c) {
    if (c.wall_seconds < cost.wall_seconds) cost = c;
  }
};

// One line of a table: a direction at one stream count, with the best of our runs and the best of
// curl's kept apart.
struct Row {
  std::string direction;
  int streams = 1;
  Best ours;
  Best curl;
};

// Thrown rather than exiting, so that nginx and the fake are stopped as the stack unwinds.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

// Where one stream of a run goes: "ours-up-8-3" and the like.
std::vector<std::string> names(std::string_view prefix, int streams) {
  // The stream count is part of each name, so the one-stream and eight-stream objects never share
  // a name: prefix "down" with 8 streams gives "down-8-0" through "down-8-7".
  std::vector<std::string> out;
  for (int i = 0; i < streams; ++i) out.push_back(fmt::format("{}-{}-{}", prefix, streams, i));
  return out;
}

// Speeds are the whole size over the best wall time. The ratio is curl's wall time over ours, so
// 1.25 means ours took 0.8 of curl's time. The fake table passes cpu as false and prints no CPU
// columns.
void print_rows(const std::vector<Row>& rows, double mib, bool cpu) {
  std::printf("direction  streams   ours MiB/s   curl MiB/s   ours/curl%s\n",
              cpu ? "   ours CPU s/GiB   curl CPU s/GiB" : "");
  const double gib = mib / 1024.0;
  for (const Row& r : rows) {
    std::printf("%-9s  %7d   %10.1f   %10.1f   %9.2f", r.direction.c_str(), r.streams,
                mib / r.ours.cost.wall_seconds, mib / r.curl.cost.wall_seconds,
                r.curl.cost.wall_seconds / r.ours.cost.wall_seconds);
    if (cpu) {
      std::printf("   %14.2f   %14.2f", r.ours.cost.cpu_seconds / gib,
                  r.curl.cost.cpu_seconds / gib);
    }
    std::printf("\n");
  }
}

// The real server: one stream and eight, up and down, ours and curl.
std::vector<Row> on_nginx(Runtime& runtime, const fs::path& dir, std::uint64_t total,
                          double& curl_peak_rss) {
  Result<std::unique_ptr<NginxStorage>> rig = NginxStorage::start(dir);
  if (!rig) die((rig.error()));
  NginxStorage& nginx = **rig;
  Result<std::shared_ptr<http::HttpClient>> made =
      http::make_curl_client(storage_client_options(nginx.transport()));
  if (!made) die(made.error());
  http::HttpClient& client = **made;

  // GET with Range works as storage answers it.
  {
    // A 1000-byte object asked for from byte 10 to its end must come back as a partial reply,
    // status 206, with 1000 - 10 = 990 bytes; any other answer stops the bench before anything is
    // timed.
    const fs::path seed = nginx.object_file(kBucket, "range.bin");
    if (!write_bench_file(seed.string(), 1000)) die("cannot seed range.bin");
    http::Request get{.url = nginx.url(kBucket, "range.bin"), .headers = {{"range", "bytes=10-"}}};
    // The coroutine runs on the runtime's threads while this thread blocks on the future until the
    // reply arrives.
    auto reply = boost::asio::co_spawn(runtime.executor(), client.send(std::move(get)),
                                       boost::asio::use_future)
                     .get();
    if (!reply) die("nginx: Range GET failed: " + reply.error());
    if (reply->status != 206 || reply->body.size() != 990) {
      die(fmt::format("nginx: Range GET answered {} with {} bytes", reply->status,
                      reply->body.size()));
    }
  }

  std::vector<Row> rows;
  for (const int streams : {1, 8}) {
    // With 1024 MiB and 8 streams, each stream moves 128 MiB. run accepts only multiples of 8 MiB,
    // so this division leaves no remainder and both rows move the same total.
    const std::uint64_t each = total / static_cast<std::uint64_t>(streams);
    // Sources for curl's uploads, objects for both sides' downloads (links to one file).
    const fs::path source = dir / fmt::format("source-{}.bin", streams);
    if (!write_bench_file(source.string(), each)) die("cannot write " + source.string());
    std::vector<std::string> down_urls;
    for (const std::string& name : names("down", streams)) {
      const fs::path object = nginx.object_file(kBucket, name);
      std::error_code ec;
      // Each download object is a hard link to the one source file, so seeding eight streams
      // writes the bytes only once. Removing the source at the end of the loop still leaves the
      // objects in place.
      fs::create_hard_link(source, object, ec);
      if (ec) die("cannot seed " + object.string() + ": " + ec.message());
      down_urls.push_back(nginx.url(kBucket, name));
    }
    std::vector<std::string> ours_up;
    std::vector<std::pair<fs::path, std::string>> curl_up;
    for (const std::string& name : names("ours-up", streams)) {
      ours_up.push_back(nginx.url(kBucket, name));
    }
    for (const std::string& name : names("curl-up", streams)) {
      curl_up.emplace_back(source, nginx.url(kBucket, name));
    }

    Row up{"upload", streams};
    Row down{"download", streams};
    // Each run times our upload, curl's upload, our download and curl's download in that order, so
    // each side runs under conditions as near the other's as one round allows. Both downloads read
    // the seeded links, not the objects just uploaded.
    for (int run = 0; run < kRuns; ++run) {
      OursResult o = ours_upload(client, runtime.executor(), ours_up, each);
      if (!o.ok) die("our upload: " + o.error);
      up.ours.take(o.cost);
      CurlResult c = curl_upload(nginx.transport(), curl_up, streams);
      if (!c.ok) die(c.error);
      up.curl.take(c.cost);
      // Across all curl runs and both stream counts, the largest peak is kept. Ours is read once
      // for the whole process, after on_nginx returns.
      curl_peak_rss = std::max(curl_peak_rss, c.cost.peak_rss_mib);

      o = ours_download(client, runtime.executor(), down_urls, each);
      if (!o.ok) die("our download: " + o.error);
      down.ours.take(o.cost);
      c = curl_download(nginx.transport(), down_urls, streams);
      if (!c.ok) die(c.error);
      down.curl.take(c.cost);
      curl_peak_rss = std::max(curl_peak_rss, c.cost.peak_rss_mib);
    }
    // Only one object is checked: the last stream's object from the last run, "ours-up-1-0" or
    // "ours-up-8-7", and it must hold exactly each bytes.
    if (fs::file_size(nginx.object_file(
            kBucket, ours_up.size() == 1 ? "ours-up-1-0" : "ours-up-8-7")) != each) {
      die("nginx holds a short upload");
    }
    rows.push_back(std::move(up));
    rows.push_back(std::move(down));
    // A failure to remove the source is ignored here; the whole folder is removed at the end.
    std::error_code ec;
    fs::remove(source, ec);
  }
  return rows;
}

// The fake storage of the tests, one stream each way.
std::vector<Row> on_fake(Runtime& runtime, const fs::path& dir, std::uint64_t total) {
  // The fake's own test CA and connect-to entries form this transport, apart from the nginx one.
  testing::FakeService service(testing::FakeServiceOptions{.state_dir = dir / "fake"});
  const http::TransportOptions transport{.ca_file = service.ca_file().string(),
                                         .connect_to = service.connect_to()};
  Result<std::shared_ptr<http::HttpClient>> made =
      http::make_curl_client(storage_client_options(transport));
  if (!made) die(made.error());
  const fs::path source = dir / "fake-source.bin";
  if (!write_bench_file(source.string(), total)) die("cannot write " + source.string());

  Row up{"upload", 1};
  Row down{"download", 1};
  // Every run presigns fresh URLs for the same two object names, so each run overwrites the last.
  // Each side's download reads the object that same side uploaded just before, so in a run a
  // download depends on that side's upload.
  for (int run = 0; run < kRuns; ++run) {
    OursResult o = ours_upload(**made, runtime.executor(),
                               {service.presign("PUT", kBucket, "ours.bin")}, total);
    if (!o.ok) die("our upload to the fake: " + o.error);
    up.ours.take(o.cost);
    o = ours_download(**made, runtime.executor(), {service.presign("GET", kBucket, "ours.bin")},
                      total);
    if (!o.ok) die("our download from the fake: " + o.error);
    down.ours.take(o.cost);
    CurlResult c =
        curl_upload(transport, {{source, service.presign("PUT", kBucket, "curl.bin")}}, 1);
    if (!c.ok) die(c.error);
    up.curl.take(c.cost);
    c = curl_download(transport, {service.presign("GET", kBucket, "curl.bin")}, 1);
    if (!c.ok) die(c.error);
    down.curl.take(c.cost);
  }
  std::error_code ec;
  fs::remove(source, ec);
  return {up, down};
}

}  // namespace

// strtoull yields 0 for text that is not a number, and the size check rejects 0. The multiple of 8
// lets eight streams split the size evenly. 1024 MiB shifted left by 20 is 1073741824 bytes.
int run(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib < 8 || mib % 8 != 0) die("the size is a multiple of 8 MiB");
  const std::uint64_t total = mib << 20;
  // mkdtemp creates the folder readable only by its owner, which is why the exec bits are added
  // next.
  char tmpl[] = "/tmp/orvanta-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path dir(tmpl);
  // nginx's workers (nobody, when run as root) pass through it to their own folder.
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

  Runtime runtime(4, 1);  // the product's io threads
  double curl_peak_rss = 0;
  const std::vector<Row> nginx_rows = on_nginx(runtime, dir, total, curl_peak_rss);
  const double ours_peak_rss = peak_rss_mib();  // before the fake keeps objects in memory
  // Unlike the other failures, a failed crypto measurement only prints its error in place of the
  // crypto line.
  const Result<CryptoCost> crypto = measure_crypto();
  const std::vector<Row> fake_rows = on_fake(runtime, dir, total);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double m = static_cast<double>(mib);
  std::printf(
      "Real storage: nginx on 127.0.0.1, TLS 1.3, HTTP/1.1; %llu MiB each way, best of %d\n",
      static_cast<unsigned long long>(mib), kRuns);
  print_rows(nginx_rows, m, true);
  std::printf("peak RSS: ours %.0f MiB (whole process), curl %.0f MiB (largest run)\n",
              ours_peak_rss, curl_peak_rss);
  if (crypto) {
    // GiB/s is the inverse of seconds per GiB: 0.25 s/GiB prints as 4.00 GiB/s.
    std::printf(
        "crypto on one thread (OpenSSL EVP): AES-256-GCM %.3f s/GiB (%.2f GiB/s), "
        "SHA-256 %.3f s/GiB (%.2f GiB/s)\n",
        crypto->aes_256_gcm_seconds_per_gib, 1 / crypto->aes_256_gcm_seconds_per_gib,
        crypto->sha256_seconds_per_gib, 1 / crypto->sha256_seconds_per_gib);
  } else {
    std::printf("crypto: %s\n", crypto.error().c_str());
  }
  std::printf(
      "\nFake storage (tests/fake_service), TLS on loopback; %llu MiB each way, best of %d\n",
      static_cast<unsigned long long>(mib), kRuns);
  print_rows(fake_rows, m, false);
  std::printf("\n");

  Aims aims;
  // Only the nginx rows carry aims, named like "nginx_upload_1_stream_vs_curl" or
  // "nginx_download_8_streams_vs_curl". Each needs curl's wall time over ours to be at least 0.9,
  // so ours may take up to about 1.11 times curl's time.
  for (const Row& r : nginx_rows) {
    aims.at_least(fmt::format("nginx_{}_{}_stream{}_vs_curl", r.direction, r.streams,
                              r.streams == 1 ? "" : "s"),
                  r.curl.cost.wall_seconds / r.ours.cost.wall_seconds, 0.9);
  }
  aims.print();
  return 0;
}

// Every die lands here as an exception, printed with the program's name, and the exit status is 1.
// The temporary folder is removed only on the path that returns normally.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_throughput: %s\n", e.what());
    return 1;
  }
}
