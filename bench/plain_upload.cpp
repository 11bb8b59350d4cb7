// A plain streamed upload of a dropped file, as the page asks for it: the file is registered as
// a drop, an upload job is started on /__upload, the host reads the file from disk into the
// job's one storage PUT (from-disk), the page's status polls watch it, and finish answers the
// digest. The storage is a real server (nginx on loopback TLS, bench/rig/); the ceiling is the
// curl tool sending the same file to the same server in one PUT, in the same run. Each figure
// is the best of three runs; CPU is seconds per GiB, of our whole process or of the curl
// process; peak RSS is this whole process's.
//
//   build/bench/plain_upload [MiB]      (default 1024)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/runtime.h"
#include "crypto/fragment_cipher.h"
#include "drops/drops.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"
#include "rig/aims.h"
#include "rig/curl_tool.h"
#include "rig/nginx_storage.h"
#include "rig/transfers.h"
#include "upload/upload.h"

namespace {

using namespace orvanta;
using namespace orvanta::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr std::string_view kBucket = "orvanta-bench";
// How often the page's status poll is stood in for.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Thrown rather than exiting, so that nginx is stopped as the stack unwinds.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

Reply route(const UploadContext& ctx, std::string method, std::string path, std::string body) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = WipedString(std::string_view(body));
  return boost::asio::co_spawn(ctx.runtime->executor(), handle_upload(ctx, request),
                               boost::asio::use_future)
      .get();
}

nlohmann::json json_of(const Reply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// One upload of the dropped file through the routes, start to finish; its cost.
ProcessCost upload_once(const UploadContext& ctx, const std::string& drop_id,
                        const std::string& url, std::uint64_t size, const std::string& sha) {
  SelfCost cost;
  const Reply started =
      route(ctx, "POST", "/__upload", nlohmann::json{{"url", url}, {"size", size}}.dump());
  if (started.status != 200) die("start answered " + started.body);
  const std::string id = json_of(started).value("id", std::string());
  const Reply reading = route(ctx, "POST", "/__upload/" + id + "/from-disk",
                              nlohmann::json{{"source", drop_id}}.dump());
  if (reading.status != 202) die("from-disk answered " + reading.body);
  for (;;) {
    const nlohmann::json status = json_of(route(ctx, "GET", "/__upload/" + id, ""));
    if (status.contains("error")) die("the upload failed: " + status["error"].dump());
    if (status.value("sent", std::uint64_t{0}) == size) break;
    std::this_thread::sleep_for(kPoll);
  }
  const Reply finished = route(ctx, "POST", "/__upload/" + id + "/finish", "");
  if (finished.status != 200) die("finish answered " + finished.body);
  const ProcessCost spent = cost.stop();
  if (json_of(finished).value("sha256", std::string()) != sha) die("finish gave another digest");
  return spent;
}

int run(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib < 1) die("the size is at least 1 MiB");
  const std::uint64_t size = mib << 20;
  char tmpl[] = "/tmp/orvanta-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  const fs::path dir(tmpl);
  // nginx's workers (nobody, when run as root) pass through it to their own folder.
  fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

  ProcessCost ours{1e30, 0, 0};
  ProcessCost curl{1e30, 0, 0};
  double curl_peak_rss = 0;
  double ours_peak_rss = 0;
  double setup_peak_rss = 0;  // after writing and hashing the file, before any upload
  std::string nginx_version;
  {
    Result<std::unique_ptr<NginxStorage>> rig = NginxStorage::start(dir);
    if (!rig) die(rig.error());
    NginxStorage& nginx = **rig;
    nginx_version = nginx.version();
    const fs::path source = dir / "dropped.bin";
    if (!write_bench_file(source.string(), size)) die("cannot write " + source.string());
    const std::string sha = file_sha256(source.string());
    if (sha.empty()) die("cannot hash " + source.string());
    setup_peak_rss = peak_rss_mib();

    Runtime runtime;  // the product's threads
    Result<std::shared_ptr<http::HttpClient>> client =
        http::make_curl_client(storage_client_options(nginx.transport()));
    if (!client) die(client.error());
    auto drops = std::make_shared<Drops>(system_clock());
    const Result<std::vector<DropElement>> dropped =
        drops->register_drop({source.string()}, {source.filename().string()}, 1);
    if (!dropped || dropped->size() != 1) die("the drop was not registered");
    const UploadContext ctx{std::make_shared<Uploads>(Uploads::Options{}), drops, &runtime,
                            &system_clock(), *client};

    for (int run = 0; run < kRuns; ++run) {
      const ProcessCost o =
          upload_once(ctx, dropped->front().id, nginx.url(kBucket, "ours.bin"), size, sha);
      if (o.wall_seconds < ours.wall_seconds) ours = o;
      if (fs::file_size(nginx.object_file(kBucket, "ours.bin")) != size) {
        die("nginx holds a short upload");
      }
      const CurlResult c =
          curl_upload(nginx.transport(), {{source, nginx.url(kBucket, "curl.bin")}}, 1);
      if (!c.ok) die(c.error);
      if (c.cost.wall_seconds < curl.wall_seconds) curl = c.cost;
      curl_peak_rss = std::max(curl_peak_rss, c.cost.peak_rss_mib);
    }
    ours_peak_rss = peak_rss_mib();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double gib = static_cast<double>(mib) / 1024.0;
  const double ratio = curl.wall_seconds / ours.wall_seconds;
  std::printf(
      "Plain upload of a dropped file: %s on 127.0.0.1, TLS 1.3, HTTP/1.1; %llu MiB, "
      "one PUT, best of %d\n",
      nginx_version.c_str(), static_cast<unsigned long long>(mib), kRuns);
  std::printf("            MiB/s   CPU s/GiB   peak RSS MiB\n");
  std::printf("ours   %10.1f   %9.2f   %12.0f\n", static_cast<double>(mib) / ours.wall_seconds,
              ours.cpu_seconds / gib, ours_peak_rss);
  std::printf("curl   %10.1f   %9.2f   %12.0f\n", static_cast<double>(mib) / curl.wall_seconds,
              curl.cpu_seconds / gib, curl_peak_rss);
  std::printf("ours/curl %.2f; our peak RSS before the first upload %.0f MiB\n\n", ratio,
              setup_peak_rss);

  Aims aims;
  aims.at_least("plain_upload_vs_curl", ratio, 0.9);
  aims.at_most("plain_upload_peak_rss_mib", ours_peak_rss, 64, 0);
  aims.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plain_upload: %s\n", e.what());
    return 1;
  }
}
