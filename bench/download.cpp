// A download end to end through its job: the plan from the fake service, the sealed fragments
// fetched from a real storage server (nginx on loopback TLS, bench/rig/) several at a time,
// opened with AES-256-GCM, written in order into the staging file with the whole-file SHA-256,
// verified and saved into a Downloads folder. Against it, in the same run: curl fetching the
// same fragment objects from the same server at the same parallelism (the job's fetch limit)
// into one file on the same disk, each object at its place, with one sync at the end as the
// staging file gets (the ceiling), and into /dev/null; the cipher's and the digest's own costs;
// and, after the first case, rclone (bench/rig/rclone_peer.h) moving the same file up to a
// crypt remote on the same nginx and back down, beside the product's download of it.
//
//   build/bench/download [MiB]      (default 1024: the 1 GiB file)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/data_dirs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "crypto/fragment_cipher.h"
#include "download/download_task.h"
#include "download/plan.h"
#include "fake_service/fake_service.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"
#include "proxy/url_checks.h"
#include "rig/aims.h"
#include "rig/crypto_cost.h"
#include "rig/curl_tool.h"
#include "rig/nginx_storage.h"
#include "rig/process.h"
#include "rig/rclone_peer.h"
#include "rig/transfers.h"

namespace {

using namespace orvanta;
using namespace orvanta::bench;
using orvanta::testing::FakeReply;
using orvanta::testing::FakeService;
using orvanta::testing::FakeServiceOptions;
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kBucket = "orvanta-bench";
constexpr std::uint64_t kMiB = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + file.string());
}

struct Scenario {
  std::string label;
  std::uint64_t fragment = 0;
  bool slow_fragment = false;  // one fragment (the 11th) trickles at 16 MiB/s
};

struct Measured {
  ProcessCost ours;
  ProcessCost curl;       // to /dev/null
  ProcessCost curl_file;  // one file, each object at its place, then one sync
  double peak_rss_mib = 0;
  std::size_t parallel = 0;
};

// Seals the file's fragments into nginx's root one at a time and answers the plan for node.
// Returns the fragments' URLs.
std::vector<std::string> seed(FakeService& fake, NginxStorage& nginx, const std::string& node,
                              const Scenario& s, std::uint64_t size, int round) {
  const std::string chunk = bench_chunk();
  const std::uint64_t count = (size + s.fragment - 1) / s.fragment;
  const std::string file_id = new_id();
  crypto::Sha256 whole;
  std::vector<std::string> urls;
  nlohmann::json fragments = nlohmann::json::array();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = std::min(s.fragment, size - i * s.fragment);
    std::string plain;
    plain.reserve(length);
    while (plain.size() < length) {
      plain.append(chunk, 0, std::min<std::uint64_t>(chunk.size(), length - plain.size()));
    }
    plain[0] = static_cast<char>(i);  // no two fragments alike
    whole.update(plain);
    unsigned char key[32], nonce[12];
    if (!random_bytes(key) || !random_bytes(nonce)) die("random");
    auto aad = crypto::fragment_aad(file_id, static_cast<std::uint32_t>(i),
                                    static_cast<std::uint32_t>(count), 1);
    if (!aad) die(aad.error());
    auto sealed = crypto::encrypt_fragment(
        key, nonce, *aad,
        std::span(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
    if (!sealed) die(sealed.error());
    const bool slow = s.slow_fragment && i == 10;
    const std::string object = fmt::format("{}r{}-{}", slow ? "slow/" : "", round, i);
    write_all(nginx.object_file(kBucket, object), *sealed);
    urls.push_back(nginx.url(kBucket, object));
    fragments.push_back(
        {{"sequence", i},
         {"url", urls.back()},
         {"key", base64_encode(std::string_view(reinterpret_cast<char*>(key), 32))},
         {"nonce", base64_encode(std::string_view(reinterpret_cast<char*>(nonce), 12))},
         {"aad_version", 1}});
  }
  const nlohmann::json plan = {{"size", size},
                               {"sha256", whole.finish_hex().value()},
                               {"file_id", file_id},
                               {"fragment_count", count},
                               {"fragments", std::move(fragments)}};
  fake.set_reply("GET", "/api/download-plan/" + node,
                 FakeReply{200, {{"content-type", "application/json"}}, plan.dump()});
  return urls;
}

Measured run(DownloadContext context, FakeService& fake, NginxStorage& nginx, const Scenario& s,
             std::uint64_t size, int round) {
  const std::string node = fmt::format("fil_bench{}", round);
  const std::vector<std::string> urls = seed(fake, nginx, node, s, size, round);

  StartReq request;
  request.node_id = node;
  request.name = fmt::format("bench-{}.bin", round);
  request.size = size;
  Measured m;
  m.parallel = fetch_limit(size, urls.size());
  reset_peak_rss();
  Runtime& runtime = *context.runtime;
  auto job = std::make_shared<DownloadJob>(0);
  SelfCost self;
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 download_task(std::move(context), new_id(), request, job), asio::use_future)
      .get();
  m.ours = self.stop();
  m.peak_rss_mib = case_peak_rss_mib();
  const DownloadStatus status = job->snapshot();
  if (status.state != "done" || !status.verified || status.mode != "client" || !status.file_name) {
    die(fmt::format("{}: the download did not end verified in the app: {}", s.label,
                    download_status_json(status).dump()));
  }

  const auto cost_of = [&](CurlResult c) {
    if (!c.ok) {
      std::fprintf(stderr, "%s: the curl ceiling failed: %s\n", s.label.c_str(), c.error.c_str());
      c.cost.wall_seconds = std::numeric_limits<double>::quiet_NaN();
      c.cost.cpu_seconds = std::numeric_limits<double>::quiet_NaN();
    }
    return c.cost;
  };
  m.curl = cost_of(curl_download(nginx.transport(), urls, static_cast<int>(m.parallel)));
  // The same bytes written into one file on the same disk as the staging file, synced once.
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string object =
        fmt::format("{}r{}-{}", s.slow_fragment && i == 10 ? "slow/" : "", round, i);
    sizes.push_back(fs::file_size(nginx.object_file(kBucket, object)));
  }
  m.curl_file =
      cost_of(curl_download_one_file(nginx.transport(), urls, sizes, static_cast<int>(m.parallel),
                                     context.staging_folder / "curl.bin"));
  return m;
}

// rclone moving the file the product just saved up to its crypt remote and back down (4
// streams, then a sync, as the product syncs): the product's download against rclone's. The
// line for the table, or the reason there is none.
std::string beside_rclone(const NginxStorage& nginx, const fs::path& dir, const fs::path& downloads,
                          const Measured& ours, std::uint64_t mib, Aims& aims) {
  auto peer = RclonePeer::start(nginx, dir / "rclone");
  if (!peer) return "rclone: " + peer.error();
  fs::path saved;
  for (const auto& entry : fs::directory_iterator(downloads)) saved = entry.path();
  Result<ProcessCost> up = (*peer)->upload(saved, "peer.bin");
  if (!up) return "rclone: " + up.error();
  const fs::path back = dir / "rclone" / "back.bin";
  Result<ProcessCost> down = (*peer)->download("peer.bin", back, 4);
  if (!down) return "rclone: " + down.error();
  const bool same = fs::file_size(back) == fs::file_size(saved);
  fs::remove(back);
  if (!same) return "rclone: the file came back with another size";
  const double total = static_cast<double>(mib);
  const double gib = total / 1024.0;
  const double ours_speed = total / ours.ours.wall_seconds;
  const double peer_speed = total / down->wall_seconds;
  aims.at_least("download vs rclone: speed", ours_speed / peer_speed, 1.0);
  aims.at_most("download vs rclone: CPU", ours.ours.cpu_seconds / down->cpu_seconds, 1.0);
  return fmt::format(
      "{} beside the 8 MiB case: download {:.1f} MiB/s, {:.2f} CPU s/GiB (ours {:.1f} MiB/s, "
      "{:.2f}); its upload {:.1f} MiB/s, {:.2f} CPU s/GiB",
      (*peer)->version(), peer_speed, down->cpu_seconds / gib, ours_speed,
      ours.ours.cpu_seconds / gib, total / up->wall_seconds, up->cpu_seconds / gib);
}

int bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib < 64) die("the file must be at least 64 MiB");
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("orvanta-download-bench-{}", getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  auto rig = NginxStorage::start(dir);
  if (!rig) die(rig.error());
  NginxStorage& nginx = **rig;
  FakeService fake(FakeServiceOptions{.state_dir = dir / "fake"});

  // One CA file for both servers' test CAs, and both connect-to entries.
  const fs::path cas = dir / "cas.pem";
  {
    std::ofstream out(cas);
    out << read_all(nginx.ca_file()) << "\n" << read_all(fake.ca_file());
  }
  http::TransportOptions transport{cas.string(), fake.connect_to()};
  transport.connect_to[1] = nginx.connect_to()[0];

  Runtime runtime(4, 8);
  auto up =
      make_upstream(*parse_url(fake.base_url()), http::make_curl_client, system_clock(), transport);
  if (!up) die(up.error());
  up->cookie_jar->set_cookie(up->base,
                             fake.issue_session(fake.default_user().id) + "; Path=/; Secure");
  DownloadContext context;
  context.upstream = *up;
  context.downloads_folder = dir / "Downloads";
  fs::create_directories(context.downloads_folder);
  auto staging = ensure_private_folder(dir / "downloads.noindex");
  if (!staging) die(staging.error());
  context.staging_folder = *staging;
  context.url_check = [](std::string_view url) { return is_presigned_s3_url(url); };
  context.notify = [](std::string_view, std::string_view) {};
  context.runtime = &runtime;
  context.fragment_buffers = make_fragment_pool();  // as the app keeps them
  context.clock = &system_clock();
  context.timer = &system_timer();

  const Result<CryptoCost> crypto_cost = measure_crypto();
  if (!crypto_cost) die(crypto_cost.error());
  const double aes = crypto_cost->aes_256_gcm_seconds_per_gib;
  const double sha = crypto_cost->sha256_seconds_per_gib;

  const std::vector<Scenario> scenarios = {
      {"8 MiB fragments", 8 * kMiB},
      {"1 MiB fragments", 1 * kMiB},
      {"64 MiB fragments", 64 * kMiB},
      {"8 MiB, one slow fragment", 8 * kMiB, true},
  };
  std::printf("%s, %llu MiB file, AES-256-GCM %.3f and SHA-256 %.3f CPU s/GiB\n",
              nginx.version().c_str(), static_cast<unsigned long long>(mib), aes, sha);
  // The ceiling is curl writing the fragments into one file on the same disk; curl to
  // /dev/null is shown beside it.
  std::printf("%-26s %8s %10s %11s %11s %8s %12s %14s %10s\n", "case", "parallel", "ours MiB/s",
              "curl file", "curl null", "ratio", "ours CPU/GiB", "ceiling CPU", "peak RSS");
  Aims aims;
  int round = 0;
  std::optional<std::string> peer_line;
  for (const Scenario& s : scenarios) {
    const Measured m = run(context, fake, nginx, s, mib * kMiB, ++round);
    if (round == 1) peer_line = beside_rclone(nginx, dir, context.downloads_folder, m, mib, aims);
    // The next case seeds its own objects and saves its own file.
    for (const auto& entry : fs::directory_iterator(nginx.object_file(kBucket, "")))
      fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(context.downloads_folder)) {
      fs::remove(entry.path());
    }
    const double total_mib = static_cast<double>(mib);
    const double gib = total_mib / 1024.0;
    const double ours = total_mib / m.ours.wall_seconds;
    const double curl_null = total_mib / m.curl.wall_seconds;
    const double curl_file = total_mib / m.curl_file.wall_seconds;
    const double ours_cpu = m.ours.cpu_seconds / gib;
    const double ceiling_cpu = m.curl_file.cpu_seconds / gib + aes + sha;
    std::printf("%-26s %8zu %10.1f %11.1f %11.1f %8.2f %12.2f %14.2f %6.0f MiB\n", s.label.c_str(),
                m.parallel, ours, curl_file, curl_null, ours / curl_file, ours_cpu, ceiling_cpu,
                m.peak_rss_mib);
    aims.at_least(s.label + ": throughput / curl writing one file", ours / curl_file, 0.9);
    aims.at_most(s.label + ": CPU / (curl writing one file + AES + SHA)", ours_cpu / ceiling_cpu,
                 1.3);
    aims.at_most(s.label + ": peak RSS MiB", m.peak_rss_mib, 320, 0);
  }
  if (peer_line) std::printf("%s\n", peer_line->c_str());
  aims.print();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download: %s\n", e.what());
    return 1;
  }
}
