#include "http/curl/curl_engine.h"

#include <chrono>

#include "base/guarded.h"
#include "http/curl/transfer.h"

namespace orvanta::http::curl {
namespace {

// The longest sleep in curl_multi_poll; curl shortens it for its own timers and
// curl_multi_wakeup ends it at once.
constexpr int kPollMillis = 1000;

}  // namespace

Result<std::unique_ptr<Engine>> Engine::start() {
  MultiHandle multi(curl_multi_init());
  if (!multi) return fail("HTTP client: out of memory");
  std::unique_ptr<Engine> engine(new Engine(std::move(multi)));
  engine->thread_ =
      std::thread([e = engine.get()] { guarded("HTTP client thread", [e] { e->run(); }); });
  return engine;
}

Engine::Engine(MultiHandle multi) : multi_(std::move(multi)) {}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_.get());
  if (thread_.joinable()) thread_.join();
  // The thread is gone: run what was posted last and end what is still running here.
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);
  }
  for (auto& command : commands) guarded("HTTP client command", command);
  while (!running_.empty()) remove(*running_.begin()->second, "HTTP client shut down");
}

void Engine::post(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_.get());
}

void Engine::add(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->finished()) {  // aborted before it started
    transfer->on_finished(CURLE_OK);
    return;
  }
  const CURLMcode rc = curl_multi_add_handle(multi_.get(), transfer->easy());
  if (rc != CURLM_OK) {
    transfer->on_finished(CURLE_FAILED_INIT,
                          std::string("HTTP client: ") + curl_multi_strerror(rc));
    return;
  }
  transfer->in_multi = true;
  running_.emplace(transfer->easy(), transfer);
}

void Engine::remove(Transfer& transfer, std::string error) {
  if (!transfer.in_multi) return;
  const auto it = running_.find(transfer.easy());
  std::shared_ptr<Transfer> keep = it == running_.end() ? nullptr : it->second;
  curl_multi_remove_handle(multi_.get(), transfer.easy());
  transfer.in_multi = false;
  if (it != running_.end()) running_.erase(it);
  // The easy handle is freed here, on the thread that used it; the transfer may live on.
  EasyHandle easy = transfer.release_easy();
  easy.reset();
  transfer.on_finished(CURLE_OK, std::move(error));
}

void Engine::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    const auto it = running_.find(easy);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> transfer = it->second;
    running_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);
    transfer->in_multi = false;
    // The result first (it reads curl's error buffer), then the handle goes.
    transfer->on_finished(code);
    EasyHandle handle = transfer->release_easy();
  }
}

void Engine::run() {
  DeferredWakes deferred;
  DeferredWakes::use_on_this_thread(&deferred);
  for (;;) {
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      commands.swap(commands_);
    }
    for (auto& command : commands) guarded("HTTP client command", command);
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    finish_done_transfers();
    if (!deferred.transfers.empty()) {
      // Put-off wake-ups wait only while more bytes are ready to be read at once.
      int ready = 0;
      const bool idle =
          curl_multi_poll(multi_.get(), nullptr, 0, 0, &ready) != CURLM_OK || ready == 0;
      if (idle || std::chrono::steady_clock::now() - deferred.oldest >= DeferredWakes::kWakeDelay) {
        deferred.flush();
      }
      if (!idle) continue;
      // That look may have taken curl_multi_wakeup's signal: never sleep over a command.
      std::lock_guard lock(mutex_);
      if (!commands_.empty() || stopping_) continue;
    }
    curl_multi_poll(multi_.get(), nullptr, 0, kPollMillis, nullptr);
  }
}

}  // namespace orvanta::http::curl
