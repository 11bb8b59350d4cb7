// In-app updates: a background task checks the signed feed 30 s after start and then 21,600 s
// after the end of each check, downloads and verifies an offered update at once and keeps it
// ready; the restart installs it and starts the new program unless files are moving or checked
// out. Off in a build without a usable update key. The routes: GET /__update,
// POST /__update/check, POST /__update/restart, 404 for anything else below /__update.
//
// Made once by the setup step (shared). Threads: any. The state and the ready update share
// one mutex, so the page never sees "ready" without an update to take, nor the reverse;
// check_running has its own. Neither is held while the network or the disk is used.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assets/app_config.h"
#include "base/replies.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "http/client.h"
#include "platform/installer.h"
#include "updater/feed.h"
#include "updater/signature.h"

namespace orvanta {

namespace asio = boost::asio;

enum class UpdatePhase { idle, checking, downloading, ready, off };

struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::string version;  // downloading and ready
  std::string notes;    // ready
};

// "idle", "checking", "downloading", "ready", "off"
std::string_view update_state_name(UpdatePhase phase);
// The status record without current and channel, keys sorted.
nlohmann::json update_status_json(const UpdateState& state);

// What the restart asks of the rest of the host, on the blocking pool.
struct RestartChecks {
  // Transfer requests within the quiet time, or any download, upload, ingest or save job.
  std::function<bool()> files_moving;
  // The signed-in user's checked-out files.
  std::function<std::size_t()> open_files;
};

struct UpdaterContext {
  std::shared_ptr<http::HttpClient> client;  // carries no session cookie
  Runtime* runtime = nullptr;
  Timer* timer = nullptr;  // the loop's waits and the feed's time limit
  platform::Installer* installer = nullptr;
  RestartChecks checks;
  std::string feed_base{kUpdateFeedBase};
  std::string current_version;
  std::string platform{updater::kPlatform};
  std::uint64_t max_package_bytes = updater::kMaxPackageBytes;
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static constexpr std::chrono::seconds kFirstCheck{30};
  static constexpr std::chrono::seconds kCheckPeriod{21'600};
  static constexpr std::chrono::seconds kFeedTimeLimit{60};

  explicit Updater(UpdaterContext context) : context_(std::move(context)) {}

  // Reads the key: empty or unusable turns updates off (logged); otherwise starts the loop.
  void start(std::string_view key_text);
  bool enabled() const { return key_.has_value(); }

  // One check; returns at once while another runs, an update is ready or updates are off.
  asio::awaitable<void> check();
  UpdateState state() const;

  // The refusals, the install and the restart; a successful restart does not return.
  asio::awaitable<Reply> restart();
  // The /__update routes.
  asio::awaitable<Reply> handle(const Request& request);

 private:
  struct Ready {
    updater::Offer offer;
    std::string package;
  };
  // Holds the updater only while a check runs: its owner may let it go at any time, even
  // before the loop's first step.
  static asio::awaitable<void> loop(std::weak_ptr<Updater> weak, Timer* timer);
  // The check's network half; the state it ends in (and the update when ready).
  asio::awaitable<std::pair<UpdateState, std::optional<Ready>>> run_check();
  asio::awaitable<Result<std::string>> fetch(std::string url, std::uint64_t cap, bool time_limit);
  void set_state(UpdateState state);
  std::optional<Reply> refusal();

  const UpdaterContext context_;
  std::optional<updater::PublicKey> key_;
  mutable std::mutex state_mutex_;
  UpdateState state_;
  std::optional<Ready> ready_;  // under state_mutex_
  std::mutex check_mutex_;
  bool check_running_ = false;
};

}  // namespace orvanta
