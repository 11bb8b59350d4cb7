// The encrypted upload end to end: dropped files read from disk through /__ingest, cut into the
// plan's fragments, sealed with AES-256-GCM and PUT to a real storage server (nginx on loopback
// TLS, bench/rig/); then every stored object is decrypted with its key, nonce and associated
// data and the plaintext checked against the file's SHA-256, both read piece by piece so that
// the check adds little memory. The plans come from the fake service with nginx URLs. Against
// it: curl putting the same sealed objects to the same server at the same parallelism (the
// budget's fragments in flight), and the cost of the cipher and of the digest; and in the first
// case rclone (bench/rig/rclone_peer.h) uploading the same file to a crypt remote on the same
// nginx. Each case runs three rounds and its aims take the median round; each round's peak
// memory is its own (the process's peak is started afresh before it).
//
//   build/bench/ingest_upload [MiB] [CASE]   (default 1024: the 1 GiB file; CASE: only the
//                                            cases whose label contains it)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/runtime.h"
#include "crypto/fragment_cipher.h"
#include "fake_service/fake_service.h"
#include "http/curl/curl_client.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "lib/router.h"
#include "proxy/upstream.h"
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
namespace fs = std::filesystem;

constexpr std::string_view kBucket = "orvanta-bench";
constexpr std::uint64_t kMiB = 1 << 20;
// Each case runs this many times, ours and curl's turns interleaved; the aims take the median
// round, since on a shared machine one round's neighbours can halve either side's speed.
constexpr int kRounds = 3;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a whole file into buffer, which keeps its memory from one object to the next.
void read_into(const fs::path& file, WipedBytes& buffer) {
  std::ifstream in(file, std::ios::binary);
  buffer.resize(static_cast<std::size_t>(fs::file_size(file)));
  in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  if (static_cast<std::size_t>(in.gcount()) != buffer.size()) die("short read of " + file.string());
}

Reply route(App& app, std::string method, std::string path, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = WipedString(body);
  return boost::asio::co_spawn(app.runtime->executor(), route_request(app, std::move(r)),
                               boost::asio::use_future)
      .get();
}

struct Scenario {
  std::string label;
  int files = 1;
  std::uint64_t file_size = 0;
  std::uint64_t fragment = 0;
};

struct Measured {
  ProcessCost ours;
  ProcessCost curl;
  std::optional<ProcessCost> rclone;  // the peer uploading the same file
  std::string rclone_error;
  double peak_rss_mib = 0;
  int parallel = 0;
};

// One file's plan, its keys kept to check the stored objects afterwards.
struct BenchPlan {
  std::string file_id;
  std::vector<WipedString> keys;  // raw
  std::vector<std::string> objects;
};

Measured run(App& app, FakeService& fake, NginxStorage& nginx, const fs::path& dir,
             const Scenario& s, int& round, RclonePeer* peer) {
  ++round;
  const fs::path source = dir / fmt::format("source-{}.bin", round);
  if (!write_bench_file(source.string(), s.file_size)) die("cannot write the source file");
  const std::uint64_t count = (s.file_size + s.fragment - 1) / s.fragment;

  std::vector<BenchPlan> plans;
  nlohmann::json answer = nlohmann::json::array();
  nlohmann::json files = nlohmann::json::array();
  for (int f = 0; f < s.files; ++f) {
    BenchPlan plan;
    plan.file_id = new_id();
    nlohmann::json fragments = nlohmann::json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      WipedString key;
      key.resize(32);
      if (!random_bytes(std::span(reinterpret_cast<unsigned char*>(key.data()), 32))) die("random");
      const std::string object = fmt::format("r{}-{}-{}", round, f, i);
      const std::uint64_t length = std::min(s.fragment, s.file_size - i * s.fragment);
      fragments.push_back({{"sequence", i},
                           {"offset", i * s.fragment},
                           {"length", length},
                           {"url", nginx.url(kBucket, object)},
                           {"key", base64_encode(key.view())}});
      plan.keys.push_back(std::move(key));
      plan.objects.push_back(object);
    }
    answer.push_back({{"file_id", plan.file_id},
                      {"size", s.file_size},
                      {"fragment_count", count},
                      {"aad_version", 1},
                      {"fragments", std::move(fragments)}});
    files.push_back({{"size", s.file_size}});
    plans.push_back(std::move(plan));
  }
  fake.set_reply(
      "POST", "/api/upload-plans",
      FakeReply{
          200, {{"content-type", "application/json"}}, nlohmann::json{{"plans", answer}}.dump()});
  std::vector<std::string> paths(static_cast<std::size_t>(s.files), source.string());
  // Registered for the app's sign-in, as the drop route does: an upload reads only its own.
  auto dropped = app.drops->register_drop({source.string()}, {source.filename().string()}, round,
                                          app.account->ticket());
  if (!dropped || dropped->empty())
    die("drop: " + (dropped ? std::string("nothing") : dropped.error()));
  const std::string drop_id = (*dropped)[0].id;

  if (!reset_peak_rss()) die("the kernel does not reset the peak memory (/proc/self/clear_refs)");
  SelfCost self;
  const Reply started = route(app, "POST", "/__ingest", nlohmann::json{{"files", files}}.dump());
  if (started.status != 200) die("start: " + started.body);
  std::vector<std::string> ids;
  const nlohmann::json reply = nlohmann::json::parse(started.body);
  for (const nlohmann::json& job : reply["jobs"]) {
    if (!job.contains("id")) die("start: " + job.dump());
    ids.push_back(job["id"].get<std::string>());
    const Reply r = route(app, "POST", "/__ingest/" + ids.back() + "/from-disk",
                          nlohmann::json{{"source", drop_id}}.dump());
    if (r.status != 202) die("from-disk: " + r.body);
  }
  for (const std::string& id : ids) {
    const std::shared_ptr<IngestJob> job = app.ingest->find(id);
    while (job->stored.load() != job->size) {
      if (auto e = job->error()) die("upload: " + *e);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Measured m;
  m.ours = self.stop();
  m.peak_rss_mib = case_peak_rss_mib();

  // Every stored object opens with its key and nonce to exactly the file's bytes.
  const std::string expected = file_sha256(source.string());
  if (expected.empty()) die("cannot hash the source file");
  WipedBytes bytes;
  std::vector<std::pair<fs::path, std::string>> curl_puts;
  for (std::size_t f = 0; f < ids.size(); ++f) {
    const std::shared_ptr<IngestJob> job = app.ingest->find(ids[f]);
    const auto nonces = job->nonces();
    crypto::Sha256 sha;
    for (std::uint64_t i = 0; i < count; ++i) {
      const fs::path file = nginx.object_file(kBucket, plans[f].objects[i]);
      read_into(file, bytes);
      auto aad = crypto::fragment_aad(job->file_id, static_cast<std::uint32_t>(i),
                                      static_cast<std::uint32_t>(count), 1);
      const auto& key = plans[f].keys[i];
      if (!nonces[i]) die("no nonce");
      Status opened = crypto::decrypt_fragment_in_place(
          bytes, std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()),
          *nonces[i], *aad);
      if (!opened) die("fragment does not open: " + opened.error());
      sha.update(std::span<const unsigned char>(bytes.data(), bytes.size()));
      curl_puts.emplace_back(file, nginx.url(kBucket, plans[f].objects[i] + "-curl"));
    }
    if (sha.finish_hex().value() != expected) die("stored plaintext differs from the file");
    route(app, "DELETE", "/__ingest/" + ids[f]);
  }
  const std::uint64_t permits = std::min<std::uint64_t>((s.fragment >> 20) + 1, 256);
  m.parallel = static_cast<int>(std::min<std::uint64_t>(256 / permits, curl_puts.size()));
  CurlResult c = curl_upload(nginx.transport(), curl_puts, m.parallel);
  if (!c.ok) {
    std::fprintf(stderr, "%s: the curl ceiling failed: %s\n", s.label.c_str(), c.error.c_str());
    c.cost.wall_seconds = std::numeric_limits<double>::quiet_NaN();
    c.cost.cpu_seconds = std::numeric_limits<double>::quiet_NaN();
  }
  m.curl = c.cost;
  for (const auto& [file, url] : curl_puts) fs::remove(file);
  if (peer) {
    Result<ProcessCost> up = peer->upload(source, "peer.bin");
    if (up) {
      m.rclone = *up;
    } else {
      m.rclone_error = up.error();
    }
  }
  fs::remove(source);
  return m;
}

int bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / fmt::format("orvanta-ingest-bench-{}", getpid());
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
  App app;
  app.runtime = &runtime;
  app.drops = std::make_shared<Drops>(system_clock());
  auto up =
      make_upstream(*parse_url(fake.base_url()), http::make_curl_client, system_clock(), transport);
  if (!up) die(up.error());
  app.upstream = *up;
  app.upstream.cookie_jar->set_cookie(
      app.upstream.base, fake.issue_session(fake.default_user().id) + "; Path=/; Secure");

  const Result<CryptoCost> crypto_cost = measure_crypto();
  if (!crypto_cost) die(crypto_cost.error());
  const double aes = crypto_cost->aes_256_gcm_seconds_per_gib;
  const double sha = crypto_cost->sha256_seconds_per_gib;

  std::vector<Scenario> scenarios = {
      {"1 file, 8 MiB fragments", 1, mib * kMiB, 8 * kMiB},
      {"1 file, 1 MiB fragments", 1, mib * kMiB, 1 * kMiB},
      {"1 file, 64 MiB fragments", 1, mib * kMiB, 64 * kMiB},
      {"100 files of 10 MiB", 100, 10 * kMiB, 8 * kMiB},
  };
  std::printf("%s, AES-256-GCM %.3f and SHA-256 %.3f CPU s/GiB\n", nginx.version().c_str(), aes,
              sha);
  std::printf("%-26s %5s %8s %10s %10s %8s %12s %18s %10s\n", "case", "round", "parallel",
              "ours MiB/s", "curl MiB/s", "ratio", "ours CPU/GiB", "curl+AES+SHA /GiB", "peak RSS");
  Aims aims;
  int round = 0;
  auto peer = RclonePeer::start(nginx, dir / "rclone");
  std::string peer_line = peer ? std::string() : "rclone: " + peer.error();
  for (const Scenario& s : scenarios) {
    if (s.label.find(only) == std::string::npos) continue;
    const double total_mib = static_cast<double>(s.file_size) * s.files / kMiB;
    const double gib = total_mib / 1024.0;
    std::vector<double> speed, cpu, rss;
    for (int r = 0; r < kRounds; ++r) {
      RclonePeer* beside = peer && &s == &scenarios[0] && r == 0 ? peer->get() : nullptr;
      const Measured m = run(app, fake, nginx, dir, s, round, beside);
      const double ours = total_mib / m.ours.wall_seconds;
      const double curl = total_mib / m.curl.wall_seconds;
      const double ours_cpu = m.ours.cpu_seconds / gib;
      const double ceiling_cpu = m.curl.cpu_seconds / gib + aes + sha;
      std::printf("%-26s %5d %8d %10.1f %10.1f %8.2f %12.2f %18.2f %8.0f MiB\n", s.label.c_str(),
                  r + 1, m.parallel, ours, curl, ours / curl, ours_cpu, ceiling_cpu,
                  m.peak_rss_mib);
      speed.push_back(ours / curl);
      cpu.push_back(ours_cpu / ceiling_cpu);
      rss.push_back(m.peak_rss_mib);
      if (m.rclone) {
        const double peer_speed = total_mib / m.rclone->wall_seconds;
        aims.at_least("upload vs rclone: speed", ours / peer_speed, 1.0);
        aims.at_most("upload vs rclone: CPU", m.ours.cpu_seconds / m.rclone->cpu_seconds, 1.0);
        peer_line = fmt::format(
            "{} beside the first case's first round: upload {:.1f} MiB/s, {:.2f} CPU s/GiB "
            "(ours {:.1f} MiB/s, {:.2f})",
            (*peer)->version(), peer_speed, m.rclone->cpu_seconds / gib, ours, ours_cpu);
      } else if (!m.rclone_error.empty()) {
        peer_line = "rclone: " + m.rclone_error;
      }
    }
    aims.at_least(s.label + ": throughput / curl", median(speed), 0.9);
    aims.at_most(s.label + ": CPU / (curl + AES + SHA)", median(cpu), 1.3);
    aims.at_most(s.label + ": peak RSS MiB", *std::max_element(rss.begin(), rss.end()), 1.5 * 256,
                 0);
  }
  if (!peer_line.empty()) std::printf("%s\n", peer_line.c_str());
  aims.print();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest_upload: %s\n", e.what());
    return 1;
  }
}
