// Smoke test of the real shell: the main window loads a test page from the app scheme, the
// page round-trips JSON and an 8 MiB body through a /__ route, saves a generated file through
// the web view's own download, and posts its outcome to /__done. Replies come from other
// threads, as the router's do. At the end the window is closed while one request is still
// open, and that request is answered afterwards; then SIGTERM ends the main loop.
// Exit code 0 only when every check passed; 1 on a failure or after 120 s.
#include <glib.h>
#include <openssl/evp.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/replies.h"
#include "platform/linux/shell.h"
#include "smoke_start.h"

namespace {

using namespace orvanta;
using platform::linux_shell::Shell;

constexpr unsigned kTimeoutSeconds = 120;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return "digest failed";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

class Smoke {
 public:
  Smoke(Shell& shell, std::string page, std::filesystem::path downloads)
      : shell_(shell), page_(std::move(page)), downloads_(std::move(downloads)) {}

  ~Smoke() { join_workers(); }

  void join_workers() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  void handle(Request request, std::function<void(Reply)> complete) {
    if (request.method == "GET" && request.path == "/") {
      Reply page{200, {{"content-type", "text/html; charset=utf-8"}}, page_};
      complete(std::move(page));
    } else if (request.method == "POST" && request.path == "/__echo") {
      // Answered from another thread, like the router's replies.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([request = std::move(request), complete = std::move(complete)] {
        Reply reply{200, {{"content-type", "application/json"}}, {}};
        reply.headers.emplace_back("x-body-size", std::to_string(request.body.size()));
        reply.headers.emplace_back("x-body-sha256", sha256_hex(request.body.view()));
        const auto type = find_header(request.headers, "content-type");
        reply.headers.emplace_back("x-request-content-type", type ? std::string(*type) : "");
        reply.headers.emplace_back("x-request-query", request.query.value_or("(none)"));
        reply.body = request.body;
        complete(std::move(reply));
      });
    } else if (request.path == "/__downloads") {
      std::lock_guard lock(mutex_);
      complete(text_response(200, std::to_string(suggested_.size())));
    } else if (request.path == "/__hold") {
      std::lock_guard lock(mutex_);
      held_ = std::move(complete);
    } else if (request.method == "POST" && request.path == "/__done") {
      complete(empty_response(204));
      std::lock_guard lock(mutex_);
      outcome_ = std::move(request.body);
      arrived();
    } else {
      complete(text_response(404, "not found"));
    }
  }

  // The time-out (main thread).
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<Smoke*>(data);
    {
      std::lock_guard lock(self->mutex_);
      std::fprintf(stderr,
                   "smoke: gave up after %u s waiting for the page's outcome and both downloads; "
                   "last saw %s outcome, %d downloads done, %d failed\n",
                   kTimeoutSeconds, self->outcome_.empty() ? "no" : "the", self->downloads_ok_,
                   self->downloads_failed_);
    }
    self->shell_.quit();
    return G_SOURCE_REMOVE;
  }

  bool passed() const { return passed_.load(); }

  // The web view's own downloads (main thread).
  std::optional<platform::WebDownload> download_destination(const std::string& suggested) {
    std::lock_guard lock(mutex_);
    suggested_.push_back(suggested);
    return platform::WebDownload{downloads_ / suggested, downloads_, suggested};
  }
  void download_finished(bool ok) {
    std::lock_guard lock(mutex_);
    (ok ? downloads_ok_ : downloads_failed_)++;
    arrived();
  }

 private:
  // Under mutex_: the page's outcome and both downloads have to be in.
  void arrived() {
    if (++arrivals_ == 3) workers_.emplace_back([this] { finish(); });
  }

  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Off the main thread, after the page reported and the download ended.
  void finish() {
    std::string body;
    bool saved = false;
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      body = outcome_;
      std::sort(suggested_.begin(), suggested_.end());
      const bool asked = suggested_ == std::vector<std::string>{"saved.txt", "taken.txt"};
      saved =
          asked && downloads_ok_ == 1 && read(downloads_ / "saved.txt") == "saved by the page\n";
      kept = asked && downloads_failed_ == 1 && read(downloads_ / "taken.txt") == "kept\n";
    }
    std::printf("smoke: %-28s %s\n", "web-view download saved", saved ? "ok" : "FAILED");
    std::printf("smoke: %-28s %s\n", "existing file not replaced", kept ? "ok" : "FAILED");
    const auto outcome = body_json(body);
    bool ok = saved && kept && outcome.value("ok", false) == true;
    if (outcome.contains("checks") && outcome["checks"].is_array()) {
      for (const auto& c : outcome["checks"]) {
        std::printf("smoke: %-28s %s\n", c.value("name", std::string("?")).c_str(),
                    c.value("ok", false) ? "ok" : "FAILED");
      }
    }
    if (const auto detail = outcome.value("detail", std::string()); !detail.empty()) {
      std::printf("smoke: page error: %s\n", detail.c_str());
    }

    // Close the window with /__hold still open, then answer it: that must not crash.
    auto window = shell_.windows().main_window();
    if (!window) {
      std::printf("smoke: no main window while the page ran\n");
      ok = false;
    }
    platform::run_on_main_thread(*shell_.main_thread(), [&] { shell_.close_main_window(); });
    const bool gone = shell_.windows().main_window() == nullptr;
    const bool load_refused = window && !window->load("orvanta://localhost/").has_value();
    const bool focus_unknown = window && !window->has_focus().has_value();
    std::printf("smoke: %-28s %s\n", "window gone after close", gone ? "ok" : "FAILED");
    std::printf("smoke: %-28s %s\n", "closed window refuses load", load_refused ? "ok" : "FAILED");
    std::printf("smoke: %-28s %s\n", "closed window: focus unknown",
                focus_unknown ? "ok" : "FAILED");
    ok = ok && gone && load_refused && focus_unknown;

    std::function<void(Reply)> held;
    {
      std::lock_guard lock(mutex_);
      held = std::move(held_);
    }
    if (!held) {
      std::printf("smoke: /__hold never arrived\n");
      ok = false;
    } else {
      held(text_response(200, "too late"));
    }
    // The held reply was posted first, so once this has run it is finished.
    platform::run_on_main_thread(*shell_.main_thread(), [] {});
    passed_ = ok;
    std::printf("smoke: %s\n", ok ? "passed" : "FAILED");
    std::fflush(stdout);
    // Ends the way a session manager ends the app.
    std::raise(SIGTERM);
  }

  Shell& shell_;
  const std::string page_;
  const std::filesystem::path downloads_;
  std::mutex mutex_;
  int arrivals_ = 0;
  std::string outcome_;
  std::vector<std::string> suggested_;
  int downloads_ok_ = 0;
  int downloads_failed_ = 0;
  std::vector<std::thread> workers_;
  std::function<void(Reply)> held_;
  std::atomic<bool> passed_{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<smoke::Start> start =
      smoke::start(argc, argv, ORVANTA_SMOKE_PAGE, "orvanta-smoke-XXXXXX");
  if (!start) return 1;
  auto& shell = start->shell;
  const std::string& page = start->page;
  const std::filesystem::path& downloads = start->folder.path();
  std::ofstream(downloads / "taken.txt") << "kept\n";  // the page's second download must fail

  // The smoke outlives the shell: the shell's threads may call its handler until the end.
  Smoke smoke(*shell, page, downloads);
  shell->set_request_handler([&smoke](Request r, std::function<void(Reply)> done) {
    smoke.handle(std::move(r), std::move(done));
  });
  const auto window = shell->create_main_window({
      .url = "orvanta://localhost/",
      .download_destination =
          [&smoke](const std::string& name) { return smoke.download_destination(name); },
      .download_finished = [&smoke](const platform::WebDownload&,
                                    bool ok) { smoke.download_finished(ok); },
  });
  if (!window) {
    std::fprintf(stderr, "smoke: %s\n", window.error().c_str());
    return 1;
  }
  g_timeout_add_seconds(kTimeoutSeconds, &Smoke::on_timeout, &smoke);
  shell->run();
  smoke.join_workers();  // the last of them still uses the shell
  const bool passed = smoke.passed();
  shell.reset();
  return passed ? 0 : 1;
}
