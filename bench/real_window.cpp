// Transfers in the product's own window (GTK and WebKitGTK, the app scheme, the real router,
// proxies and session store), as a person makes them, against the curl tool moving the same
// objects. The fake service runs in-process for the API; its object storage is replaced by a
// real storage server (nginx on loopback TLS, bench/rig/), and the fake reads what nginx stored
// from nginx's root, so finalizing still decrypts and checks every stored fragment.
//
// After signing in, a script in the page asks the host to click the page's "Upload files"
// input; the window's file chooser hook answers with one large file on disk, which the host
// reads, encrypts and PUTs to nginx while the page follows. The page stamps its own clock at
// the input's change and when its "✓ Secured" line appears (a listener and an observer, so
// nothing polls during the transfer); the time the fake spent answering /api/finalize-plans
// (decrypting and checking all that was stored: the service's work) is taken out. Then the
// page downloads the file through its own download action into the program's Downloads folder
// until its "✓ Verified" line, the plan naming the very fragment objects the upload stored.
// After the window closes, curl PUTs the same stored objects to the same server at the same
// parallelism (the fragments the host's budget lets run at once), and fetches the same
// fragment objects into one file at the download job's parallelism, synced once (the ceiling).
// Last, 2,000 small files are chosen in the chooser (read by the host from disk, in batches),
// then files of the same sizes made in the page go through the same input (the page sends
// their bytes): files per second of each, on the page's clock.
// The saved file must be the chosen one, byte for byte. This process's resident memory is
// sampled throughout: the upload's until the fake begins to finalize (which holds copies of the
// whole file in this process), the download's above what the fake still holds.
//
//   tests/smoke/run_with_display.sh --private-display build/bench/real_window [MiB]
//                                   (default 1024: 1 GiB; or under xvfb-run -a dbus-run-session --)
#include <gtk/gtk.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "assets/app_config.h"
#include "base/data_dirs.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/runtime.h"
#include "browser/real_window_pilot.h"
#include "crypto/fragment_cipher.h"
#include "download/downloads.h"
#include "download/plan.h"
#include "fake_service/api_upload.h"
#include "fake_service/codec.h"
#include "fake_service/fake_service.h"
#include "fakes/memory_key_store.h"
#include "fakes/shell_doubles.h"
#include "fakes/temp_dir.h"
#include "http/curl/curl_client.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "lib/scheme.h"
#include "lib/setup.h"
#include "platform/linux/shell.h"
#include "platform/linux/window_opener.h"
#include "proxy/upstream.h"
#include "rig/aims.h"
#include "rig/curl_tool.h"
#include "rig/nginx_storage.h"
#include "rig/process.h"
#include "rig/transfers.h"

namespace {

using namespace orvanta;
using namespace orvanta::bench;
namespace fs = std::filesystem;
namespace shell = orvanta::platform::linux_shell;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr unsigned kTimeoutSeconds = 30 * 60;
constexpr std::string_view kFileName = "large.bin";
constexpr std::string_view kChoosePath = "/__window/choose";
constexpr std::string_view kUploadedPath = "/__bench/uploaded";
constexpr std::string_view kPageSmallPath = "/__bench/page-small";
// The many-small-files case: this many files of 1 to 64 KiB.
constexpr std::size_t kSmallFiles = 2000;
// What a person should get: the large file at most of the speed the machine and the server
// allow, the page adding one loopback hop of the same bytes to the host's own encrypted path
// on the way up, and a download as fast as curl writing the same fragments to disk.
constexpr double kUploadVsCurl = 0.7;
constexpr double kDownloadVsCurl = 0.9;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mib MiB of random bytes, no two MiB alike.
void write_large_file(const fs::path& file, std::uint64_t mib) {
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
  for (auto& word : chunk) word = random();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < mib && out; ++i) {
    chunk[0] = i;
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(kMiB));
  }
  out.flush();
  if (!out) die("cannot write " + file.string());
}

// After signing in: asks the host to click the page's "Upload files" input, stamps the input's
// change and the upload's last line on the page's clock, tells the program the node it made,
// then downloads it through the page's download action and stamps its last line.
std::string bench_pilot(std::string_view email, std::string_view password,
                        const std::vector<std::uint64_t>& small_sizes) {
  std::string script = R"JS(
(async () => {
  )JS" + real_window::pilot_helpers(email, password) +
                       R"JS(
  const lists = [$("tasks"), $("xfer-body")];
  // The first finished line shown from now on that done accepts, with the page's time when it
  // showed.
  const watch = (done) => new Promise((resolve) => {
    const before = new Set(lists.flatMap((list) => [...list.querySelectorAll(".task.done")]));
    const look = () => {
      for (const list of lists) {
        for (const task of list.querySelectorAll(".task.done")) {
          if (!before.has(task) && done(task.textContent)) return task.textContent;
        }
      }
      return null;
    };
    const seen = new MutationObserver(() => {
      const text = look();
      if (text === null) return;
      seen.disconnect();
      resolve({ text, at: performance.now() });
    });
    for (const list of lists) seen.observe(list, { childList: true, subtree: true, characterData: true });
  });
  try {
    await until(() => document.documentElement.hasAttribute("data-auth-known") && !$("login-form").hidden, "the sign-in form");
    submitSignIn();
    await until(() => document.querySelector("#grid .row, #grid .empty") !== null && !$("app").hidden, "the listing");
    let chosenAt = null;
    $("file-input").addEventListener("change", () => { chosenAt = performance.now(); }, { capture: true, once: true });
    const secured = watch((text) => text.includes("✓ Secured 1 file") || text.includes("✗"));
    const chose = await post(")JS" +
                       std::string(kChoosePath) + R"JS(", {});
    if (!chose.ok) throw new Error("no click on the file input");
    const up = await secured;
    if (!up.text.includes("✓ Secured 1 file") || chosenAt === null) throw new Error(up.text);
    const listing = await (await fetch("/api/tree?folder=")).json();
    const node = (listing.children || []).find((n) => n.name === )JS" +
                       real_window::script_literal(kFileName) + R"JS();
    if (!node) throw new Error("the uploaded file is not in the listing");
    const ready = await post(")JS" +
                       std::string(kUploadedPath) + R"JS(", { node: node.id });
    if (!ready.ok) throw new Error("no download plan: " + await ready.text());
    const saved = watch((text) => text.includes("saved to Downloads as") || text.includes("✗"));
    const asked = performance.now();
    HOOKS.download([node]);
    const down = await saved;
    if (!down.text.includes("✓ Verified — reassembled & checked on this computer")) throw new Error(down.text);

    // Many small files: chosen in the chooser (the host reads them from disk), then files of the
    // same sizes made in the page and handed to the same input (the page sends their bytes).
    const many = (text) => /✓ Secured 2\D?000 files/.test(text) || text.includes("✗");
    const input = $("file-input");
    input.value = "";
    let pickedAt = null;
    input.addEventListener("change", () => { pickedAt = performance.now(); }, { capture: true, once: true });
    const fromDisk = watch(many);
    if (!(await post(")JS" +
                       std::string(kChoosePath) +
                       R"JS(", {})).ok) throw new Error("no second click on the file input");
    const disk = await fromDisk;
    if (!many(disk.text) || disk.text.includes("✗") || pickedAt === null) throw new Error(disk.text);
    if (!(await post(")JS" +
                       std::string(kPageSmallPath) +
                       R"JS(", {})).ok) throw new Error("no page phase");
    const made = new DataTransfer();
    )JS" + "SMALL_SIZES" +
                       R"JS(.forEach((n, i) => {
      const bytes = new Uint8Array(n);
      for (let at = 0; at < n; at += 4096) bytes[at] = (i + at) & 255;
      made.items.add(new File([bytes], "page-" + i + ".bin", { type: "application/octet-stream" }));
    });
    input.value = "";
    input.files = made.files;
    const fromPage = watch(many);
    const pageAt = performance.now();
    input.dispatchEvent(new Event("change"));
    const page = await fromPage;
    if (!many(page.text) || page.text.includes("✗")) throw new Error(page.text);
    post(")JS" + std::string(real_window::kDonePath) +
                       R"JS(", {
      ok: true, upload_ms: up.at - chosenAt, download_ms: down.at - asked, upload: up.text, download: down.text,
      small_disk_ms: disk.at - pickedAt, small_page_ms: page.at - pageAt,
    });
  } catch (e) {
    report(false, String((e && e.message) || e));
  }
})();
)JS";
  const std::size_t at = script.find("SMALL_SIZES");
  return script.replace(at, std::string_view("SMALL_SIZES").size(), json(small_sizes).dump());
}

// The spans the fake spent answering finalize requests begun before `before_ms` (on the
// request log's clock), merged, in seconds.
double finalize_seconds(const testing::FakeService& fake, double before_ms) {
  std::vector<std::pair<double, double>> spans;
  for (const testing::LoggedRequest& r :
       fake.requests(testing::Endpoint::api, "/api/finalize-plans")) {
    if (r.answer_start_ms && r.answer_end_ms && *r.answer_start_ms < before_ms)
      spans.emplace_back(*r.answer_start_ms, *r.answer_end_ms);
  }
  std::sort(spans.begin(), spans.end());
  double total = 0;
  std::optional<std::pair<double, double>> open;
  for (const auto& [from, to] : spans) {
    if (!open || from > open->second) {
      if (open) total += open->second - open->first;
      open = {from, to};
    } else {
      open->second = std::max(open->second, to);
    }
  }
  if (open) total += open->second - open->first;
  return total / 1000.0;
}

using Clock = std::chrono::steady_clock;

// This process's resident memory every 10 ms, so a stretch of the run can be read apart from
// the in-process fake's finalize (which holds copies of the whole file).
class RssSampler {
 public:
  RssSampler() : thread_([this] { sample(); }) {}
  ~RssSampler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  static double now_mib() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           static_cast<double>(kMiB);
  }
  // The largest sample taken from `from` to `to`.
  double peak_mib(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    double peak = 0;
    for (const auto& [at, mib] : samples_) {
      if (at >= from && at <= to) peak = std::max(peak, mib);
    }
    return peak;
  }

 private:
  void sample() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      const double mib = now_mib();
      lock.lock();
      samples_.emplace_back(Clock::now(), mib);
      wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::pair<Clock::time_point, double>> samples_;
  std::thread thread_;
};

// When the fake began answering its first finalize request.
std::optional<Clock::time_point> first_finalize(const testing::FakeService& fake,
                                                Clock::time_point log_origin) {
  std::optional<double> first;
  for (const testing::LoggedRequest& r :
       fake.requests(testing::Endpoint::api, "/api/finalize-plans")) {
    if (r.answer_start_ms && (!first || *r.answer_start_ms < *first)) first = r.answer_start_ms;
  }
  if (!first) return std::nullopt;
  return log_origin + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::milli>(*first));
}

// The uploaded file as the fake finalized it: its upload plan and the nonces the host sent.
struct Stored {
  std::string file_id;
  testing::FakeUploadPlan plan;
  std::vector<std::string> nonces;  // base64
};

std::optional<Stored> stored_upload(testing::FakeService& fake, std::string_view node) {
  for (const testing::LoggedRequest& r :
       fake.requests(testing::Endpoint::api, "/api/finalize-plans")) {
    const json body = json::parse(r.body.value_or(""), nullptr, false);
    if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) continue;
    for (const json& file : body["files"]) {
      if (!file.is_object() || !file.contains("nonces") || !file["nonces"].is_array()) continue;
      const std::string id = file.value("file_id", std::string());
      std::optional<testing::FakeUploadPlan> plan = fake.uploads().plan(id);
      if (!plan || plan->node_id != node) continue;
      Stored stored{id, std::move(*plan), {}};
      for (const json& nonce : file["nonces"]) {
        stored.nonces.push_back(nonce.is_string() ? nonce.get<std::string>() : std::string());
      }
      if (stored.nonces.size() != stored.plan.lengths.size()) return std::nullopt;
      return stored;
    }
  }
  return std::nullopt;
}

// The download plan of the node that names the fragment objects its upload stored in nginx,
// with their keys and nonces; served in place of the fake's own copy. Returns the URLs.
std::vector<std::string> serve_stored_plan(testing::FakeService& fake, const std::string& node,
                                           const Stored& stored) {
  json fragments = json::array();
  std::vector<std::string> urls;
  for (std::uint32_t i = 0; i < stored.plan.lengths.size(); ++i) {
    urls.push_back(fake.presign("GET", testing::kUploadBucket,
                                testing::FakeUploads::fragment_key(stored.file_id, i)));
    fragments.push_back({{"sequence", i},
                         {"url", urls.back()},
                         {"key", testing::to_base64(stored.plan.keys[i])},
                         {"nonce", stored.nonces[i]},
                         {"aad_version", stored.plan.aad_version}});
  }
  const json plan = {{"file_id", stored.file_id},
                     {"size", stored.plan.size},
                     {"sha256", stored.plan.sha256},
                     {"fragment_count", urls.size()},
                     {"fragments", std::move(fragments)}};
  fake.set_reply("GET", "/api/download-plan/" + node,
                 testing::FakeReply{200, {{"content-type", "application/json"}}, plan.dump()});
  return urls;
}

// What the window's run left for the program, filled on the scheme handler's threads.
struct WindowRun {
  std::mutex mutex;
  bool reported = false;
  bool ok = false;
  std::string detail;
  json report;
  int from_disk = 0;     // uploads the host read from disk, each on its own
  int disk_batches = 0;  // batches of small files the host read from disk
  int page_bytes = 0;    // small-file batches and chunks the page sent itself
  int page_bytes_before_small = -1, disk_batches_before_small = -1;  // at the page's phase
  int page_bytes_after_large = -1;
  std::string node;
  std::vector<std::string> download_urls;
  Clock::time_point chosen_at, uploaded_at, downloaded_at;
  double upload_rss_start = 0, download_rss_start = 0;
};

struct Row {
  std::string label;
  std::size_t parallel = 0;
  double ours_seconds = 0;
  double curl_seconds = 0;
  double rss_start = 0, rss_peak = 0;
};

int bench_main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib < 1) die("the file must be at least 1 MiB");

  testing::TempDir scratch;
  // nginx's workers run as nobody when this runs as root: they must pass through.
  fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
  auto rig = NginxStorage::start(scratch.path());
  if (!rig) die(rig.error());
  NginxStorage& nginx = **rig;
  const fs::path storage_root = nginx.object_file(testing::kUploadBucket, "");
  // The fake's request log counts its times from when it is made, just after this.
  const Clock::time_point log_origin = Clock::now();
  testing::FakeService fake({.state_dir = scratch / "fake", .storage_root = storage_root});

  const fs::path home = scratch / "home";
  fs::create_directories(home);
  const fs::path chosen = scratch / "chosen" / kFileName;
  fs::create_directories(chosen.parent_path());
  write_large_file(chosen, mib);
  const std::string chosen_sha256 = file_sha256(chosen.string());
  std::vector<std::uint64_t> small_sizes;
  std::vector<std::string> small_paths;
  {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> size(1024, 64 * 1024);
    const fs::path folder = scratch / "small";
    fs::create_directories(folder);
    std::string bytes;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      small_sizes.push_back(size(random));
      bytes.assign(small_sizes.back(), static_cast<char>(i));
      small_paths.push_back((folder / fmt::format("disk-{}.bin", i)).string());
      std::ofstream out(small_paths.back(), std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out) die("cannot write " + small_paths.back());
    }
  }

  const std::string home_text = home.string();
  const EnvLookup env = [&home_text](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home_text;
    return std::nullopt;
  };
  const Result<AppDirs> dirs = app_dirs(env);
  const std::optional<Url> base = parse_url(fake.base_url());
  if (!dirs || !base) die("no app folders or service URL");
  // The product's log, in the program's home.
  if (auto logging = log::install_file_sink(dirs->log); !logging) die(logging.error());

  // One CA file for both servers, the fake's API entry and nginx's for storage.
  const fs::path cas = scratch / "cas.pem";
  {
    std::ofstream out(cas);
    out << read_all(nginx.ca_file()) << "\n" << read_all(fake.ca_file());
  }
  http::TransportOptions transport;
  transport.ca_file = cas.string();
  transport.connect_to = {fake.connect_to()[0], nginx.connect_to()[0]};
  auto upstream = make_upstream(*base, http::make_curl_client, system_clock(), transport);
  if (!upstream) die(upstream.error());

  Result<std::unique_ptr<shell::Shell>> gtk = shell::Shell::create();
  if (!gtk) die(gtk.error());
  shell::Shell& window_shell = **gtk;
  real_window::ChoosingWindowOpener choosing(window_shell, {chosen.string()});
  choosing.answer_later(small_paths);
  testing::RecordingNotifier notifier;
  testing::RecordingDock dock;
  testing::RecordingInhibitor inhibitor;
  testing::MemoryKeyStores key_stores;
  Runtime runtime;  // the product's

  App app;
  app.platform.notifier = &notifier;
  app.platform.dock = &dock;
  app.platform.windows = &window_shell.windows();
  app.platform.shell = &choosing;
  app.platform.power = &inhibitor;
  app.platform.key_stores = &key_stores;
  app.platform.drag_source = &window_shell.drag_source();
  app.runtime = &runtime;
  app.upstream = std::move(*upstream);
  // Downloads land below the program's home, never in the real user's.
  app.downloads = std::make_shared<Downloads>(
      env, [home_text]() -> std::optional<std::string> { return home_text; });
  auto config = make_app_config();
  if (!config) die(config.error());
  app.config = std::make_shared<const AppConfig>(std::move(*config));

  const std::string pilot =
      bench_pilot(fake.default_user().email, fake.default_user().password, small_sizes);
  const std::shared_ptr<platform::MainThread> main_thread = window_shell.main_thread();
  WindowRun run;
  RssSampler rss;

  window_shell.set_request_handler([&](Request request, std::function<void(Reply)> done) {
    if (request.method == "POST" && request.path == kChoosePath) {
      // Script the host runs in the page counts as the person's action, as a click does.
      auto reply = std::make_shared<std::function<void(Reply)>>(std::move(done));
      main_thread->post([&run, reply] {
        {
          std::lock_guard lock(run.mutex);
          if (run.chosen_at == Clock::time_point()) {  // the large file's
            run.chosen_at = Clock::now();
            run.upload_rss_start = RssSampler::now_mib();
          }
        }
        const bool clicked =
            real_window::run_in_view("document.getElementById('file-input').click()");
        (*reply)(Reply{clicked ? 204 : 500, {}, {}});
      });
      return;
    }
    if (request.method == "POST" && request.path == kUploadedPath) {
      const json body =
          json::parse(std::string(request.body.data(), request.body.size()), nullptr, false);
      const std::string node = body.is_object() ? body.value("node", std::string()) : "";
      const std::optional<Stored> stored = stored_upload(fake, node);
      if (!stored) {
        done(Reply{500, {}, "no finalized upload for that node"});
        return;
      }
      std::lock_guard lock(run.mutex);
      run.uploaded_at = Clock::now();
      run.page_bytes_after_large = run.page_bytes;
      run.node = node;
      run.download_urls = serve_stored_plan(fake, node, *stored);
      // What the fake's finalize freed goes back to the system, so the download's own
      // memory shows above what the fake still holds.
      ::malloc_trim(0);
      run.download_rss_start = RssSampler::now_mib();
      done(Reply{204, {}, {}});
      return;
    }
    if (request.method == "POST" && request.path == kPageSmallPath) {
      std::lock_guard lock(run.mutex);
      run.page_bytes_before_small = run.page_bytes;
      run.disk_batches_before_small = run.disk_batches;
      done(Reply{204, {}, {}});
      return;
    }
    if (request.method == "POST" && request.path == real_window::kDonePath) {
      const std::string body(request.body.data(), request.body.size());
      const json report = json::parse(body, nullptr, false);
      {
        std::lock_guard lock(run.mutex);
        run.downloaded_at = Clock::now();
        run.ok = report.is_object() && report.value("ok", false);
        run.detail = report.is_object() ? report.value("detail", report.dump()) : body;
        if (report.is_object()) run.report = report;
        run.reported = true;
      }
      done(Reply{204, {}, {}});
      main_thread->post([&] { window_shell.quit(); });
      return;
    }
    if (request.path.starts_with("/__ingest/")) {
      std::lock_guard lock(run.mutex);
      if (request.path == "/__ingest/from-disk")
        ++run.disk_batches;
      else if (request.path.ends_with("/from-disk"))
        ++run.from_disk;
      else if (request.path.starts_with("/__ingest/small") || request.method == "PUT")
        ++run.page_bytes;
      if (run.from_disk > 1 && !run.reported) {
        // The page tries the upload again after a failed try (the product's log says why,
        // often the fake's finalize of a large file outlasting the host's stall limit on a
        // loaded machine): a second try's time would not be one upload's.
        run.reported = true;
        run.detail = "the page tried the upload again after a failed try";
        main_thread->post([&] { window_shell.quit(); });
      }
    }
    const bool page = request.method == "GET" && request.path == "/";
    handle_scheme_request(app, std::move(request), [done, page, &pilot](Reply reply) {
      if (page) real_window::with_pilot(reply, pilot);
      done(std::move(reply));
    });
  });

  if (auto ready = setup_app(app, SetupInputs{*dirs, app.config->version, "", "Test Mac"});
      !ready) {
    die("setup failed: " + ready.error());
  }
  g_timeout_add_seconds(
      kTimeoutSeconds,
      [](gpointer shell_ptr) noexcept -> gboolean {
        guarded("time-out", [shell_ptr] {
          std::fprintf(stderr, "real_window: no report after %u s\n", kTimeoutSeconds);
          static_cast<shell::Shell*>(shell_ptr)->quit();
        });
        return G_SOURCE_REMOVE;
      },
      &window_shell);
  window_shell.run();
  runtime.stop();

  std::lock_guard lock(run.mutex);
  if (!run.reported || !run.ok) {
    // The product's own account of it, before the scratch folder goes.
    log::flush();
    std::ifstream log_file(dirs->log / log::kFileName);
    for (std::string line; std::getline(log_file, line);) {
      if (line.find("][WARN]") != std::string::npos || line.find("][ERROR]") != std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    die("the window's run failed: " + run.detail);
  }
  // The page only followed the host, which read the chosen files from disk and encrypted them
  // (the large one on its own, the small ones in batches); then the page's own small files.
  if (choosing.asked() != 2 || run.from_disk != 1 || run.page_bytes_after_large != 0 ||
      run.page_bytes_before_small != 0 || run.disk_batches_before_small < 1 ||
      run.disk_batches != run.disk_batches_before_small || run.page_bytes < 1 ||
      !fake.requests(testing::Endpoint::api, "/api/upload-url").empty()) {
    die(fmt::format(
        "the chooser was asked {} times; {} files read from disk alone, {} batches; {} pieces "
        "sent by the page before its own files, {} in all",
        choosing.asked(), run.from_disk, run.disk_batches, run.page_bytes_before_small,
        run.page_bytes));
  }
  const std::optional<testing::FakeNode> node = fake.node(run.node);
  if (!node || node->sha256 != chosen_sha256 || node->size != mib * kMiB) {
    die("the fake does not hold the chosen file, verified");
  }
  const fs::path saved = home / "Downloads" / kFileName;
  if (file_sha256(saved.string()) != chosen_sha256) {
    die("Downloads/" + std::string(kFileName) + " is not the chosen file");
  }

  const double page_upload_seconds = run.report.value("upload_ms", 0.0) / 1000.0;
  // The large file's finalize only: the small files' come after it.
  const double finalize = finalize_seconds(
      fake, std::chrono::duration<double, std::milli>(run.uploaded_at - log_origin).count());
  const double download_seconds = run.report.value("download_ms", 0.0) / 1000.0;

  // The ceilings, on the same objects in the same server.
  const Stored stored = *stored_upload(fake, run.node);
  const std::size_t count = stored.plan.lengths.size();
  const std::uint64_t fragment_mib =
      *std::max_element(stored.plan.lengths.begin(), stored.plan.lengths.end()) / kMiB;
  std::vector<std::pair<fs::path, std::string>> puts;
  std::vector<fs::path> copies;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string key = testing::FakeUploads::fragment_key(stored.file_id, i);
    puts.emplace_back(nginx.object_file(testing::kUploadBucket, key),
                      nginx.url(testing::kUploadBucket, key + "-curl"));
    copies.push_back(nginx.object_file(testing::kUploadBucket, key + "-curl"));
  }
  const std::size_t upload_parallel =
      std::min<std::size_t>(Ingest::kFragmentBudget / (fragment_mib + 1), count);
  const CurlResult curl_up =
      curl_upload(nginx.transport(), puts, static_cast<int>(upload_parallel));
  if (!curl_up.ok) die("the curl upload failed: " + curl_up.error);
  for (const fs::path& copy : copies) fs::remove(copy);
  const std::size_t download_parallel = fetch_limit(stored.plan.size, count);
  std::vector<std::uint64_t> sealed_sizes;
  for (const std::uint64_t length : stored.plan.lengths) {
    sealed_sizes.push_back(length + crypto::kTagBytes);
  }
  const CurlResult curl_down =
      curl_download_one_file(nginx.transport(), run.download_urls, sealed_sizes,
                             static_cast<int>(download_parallel), scratch / "curl.bin");
  if (!curl_down.ok) die("the curl download failed: " + curl_down.error);

  // The upload's memory until the fake began to finalize; the download's over all of it.
  const Clock::time_point finalizing = first_finalize(fake, log_origin).value_or(run.uploaded_at);
  const std::vector<Row> rows = {
      {"upload (chooser)", upload_parallel, page_upload_seconds - finalize,
       curl_up.cost.wall_seconds, run.upload_rss_start, rss.peak_mib(run.chosen_at, finalizing)},
      {"download (page)", download_parallel, download_seconds, curl_down.cost.wall_seconds,
       run.download_rss_start, rss.peak_mib(run.uploaded_at, run.downloaded_at)},
  };
  std::printf("the real window into %s: one file of %llu MiB in %zu fragments of %llu MiB\n",
              nginx.version().c_str(), static_cast<unsigned long long>(mib), count,
              static_cast<unsigned long long>(fragment_mib));
  std::printf(
      "upload on the page's clock %.2f s, of which the fake's finalize %.2f s (taken out); "
      "download %.2f s\n",
      page_upload_seconds, finalize, download_seconds);
  std::printf("%-18s %8s %9s %10s %10s %7s %14s %10s %10s\n", "transfer", "parallel", "ours s",
              "ours MiB/s", "curl MiB/s", "ratio", "RSS at start", "peak RSS", "rise");
  const double total_mib = static_cast<double>(mib);
  for (const Row& r : rows) {
    std::printf("%-18s %8zu %9.2f %10.1f %10.1f %7.2f %10.0f MiB %6.0f MiB %6.0f MiB\n",
                r.label.c_str(), r.parallel, r.ours_seconds, total_mib / r.ours_seconds,
                total_mib / r.curl_seconds, r.curl_seconds / r.ours_seconds, r.rss_start,
                r.rss_peak, r.rss_peak - r.rss_start);
  }
  std::printf(
      "curl: the stored objects PUT again; for the download, fetched into one file and "
      "synced once. RSS: this whole process, sampled every 10 ms; the upload's until the fake "
      "began to finalize, the download's above the copies the fake holds since.\n");
  const double small_disk =
      static_cast<double>(kSmallFiles) / (run.report.value("small_disk_ms", 0.0) / 1000.0);
  const double small_page =
      static_cast<double>(kSmallFiles) / (run.report.value("small_page_ms", 0.0) / 1000.0);
  std::printf(
      "%zu small files (1 to 64 KiB) chosen in the chooser, read from disk by the host: %.1f "
      "files/s; the same sizes made in the page, their bytes sent by it: %.1f files/s\n",
      kSmallFiles, small_disk, small_page);
  Aims aims;
  aims.at_least("real-window upload vs curl", rows[0].curl_seconds / rows[0].ours_seconds,
                kUploadVsCurl);
  aims.at_least("real-window download vs curl writing one file",
                rows[1].curl_seconds / rows[1].ours_seconds, kDownloadVsCurl);
  aims.at_least("real-window small files, chooser vs the page's own: files/s ratio",
                small_disk / small_page, 1.0);
  aims.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "real_window: %s\n", e.what());
    return 1;
  }
}
