/*
 * Runs the update cycle: a loop wakes after a first delay and then each period, fetches the
 * channel's feed, downloads the offered package, verifies its signatures and signed facts, and
 * holds it ready until a restart request installs it. state_ and ready_ are shared with request
 * handlers under state_mutex_; check_mutex_ and check_running_ allow one check at a time. handle
 * serves the status, check and restart endpoints.
 */
#include "updater/updater.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

#include "base/log.h"
#include "base/text.h"

namespace orvanta {
namespace {

constexpr std::string_view kMoving = "Files are still moving. Restart when the transfers finish.";
constexpr std::string_view kOneOpen =
    "A file is open in another app. Check it in first, then restart.";
constexpr std::string_view kNoneReady = "No update is ready yet.";
constexpr std::string_view kInstallFailed =
    "The update couldn't be installed. It will try again later.";

// Keeps a reply body up to a cap; a larger one ends the transfer.
class CappedSink final : public http::BodySink {
 public:
  explicit CappedSink(std::uint64_t cap) : cap_(cap) {}
  // Yields true only for a 200 head; fetch also refuses any other status once the reply arrives.
  asio::awaitable<Result<bool>> start(const http::ReplyHead& head) override {
    co_return head.status == 200;
  }
  asio::awaitable<Status> write(std::string_view bytes) override {
    // A chunk is refused whole when it would pass the cap: with cap 65536 and 65000 bytes kept, a
    // 600-byte chunk fails and nothing of it is appended.
    if (body.size() + bytes.size() > cap_) {
      co_return fail("larger than " + std::to_string(cap_) + " bytes");
    }
    body.append(bytes);
    co_return Status{};
  }
  std::string body;

 private:
  const std::uint64_t cap_;
};

}  // namespace

std::string_view update_state_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle:
      return "idle";
    case UpdatePhase::checking:
      return "checking";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready:
      return "ready";
    case UpdatePhase::off:
      return "off";
  }
  return "idle";
}

nlohmann::json update_status_json(const UpdateState& state) {
  nlohmann::json out{{"state", update_state_name(state.phase)}};
  // Version and notes come from the feed, so they are made valid UTF-8 before they go into JSON.
  if (state.phase == UpdatePhase::downloading || state.phase == UpdatePhase::ready) {
    out["version"] = to_valid_utf8(state.version);
  }
  if (state.phase == UpdatePhase::ready) out["notes"] = to_valid_utf8(state.notes);
  return out;
}

void Updater::start(std::string_view key_text) {
  const std::string_view key = trim_ascii(key_text);
  // A blank or unparsable key leaves key_ unchanged, the latter with a warning.
  if (!key.empty()) {
    auto parsed = updater::parse_public_key(key);
    if (!parsed) {
      log::warn(log::Target::updater, "updates off: {}", parsed.error());
    } else {
      key_ = *parsed;
    }
  }
  if (!key_) {
    set_state(UpdateState{.phase = UpdatePhase::off});
    log::info(log::Target::updater, "updates off in this build");
    return;
  }
  log::info(log::Target::updater, "updates: {} channel", kUpdateChannel);
  // Without both a runtime and a timer no loop is spawned; a check then starts only from the check
  // endpoint, which needs the runtime.
  if (context_.runtime != nullptr && context_.timer != nullptr) {
    asio::co_spawn(context_.runtime->executor(), loop(weak_from_this(), context_.timer),
                   asio::detached);
  }
}

// Holds the updater only weakly between checks, so the loop ends at its next wake once the updater
// is gone; the strong pointer taken for a check keeps it alive until that check finishes. An
// exception is logged and ends the loop.
asio::awaitable<void> Updater::loop(std::weak_ptr<Updater> weak, Timer* timer) {
  try {
    co_await timer->wait_for(kFirstCheck);
    for (;;) {
      if (const auto self = weak.lock()) {
        co_await self->check();
      } else {
        co_return;
      }
      co_await timer->wait_for(kCheckPeriod);
    }
  } catch (const std::exception& e) {
    log::warn(log::Target::updater, "update loop stopped: {}", e.what());
  }
}

UpdateState Updater::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Updater::set_state(UpdateState state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

asio::awaitable<void> Updater::check() {
  {
    std::lock_guard lock(check_mutex_);
    // Stops overlapping checks from the loop and the check endpoint. A ready or off updater is not
    // checked again, so a verified package is not replaced by a later check. check_mutex_ is taken
    // before state_mutex_.
    if (check_running_) co_return;
    const UpdatePhase phase = state().phase;
    if (phase == UpdatePhase::ready || phase == UpdatePhase::off) co_return;
    check_running_ = true;
  }
  set_state(UpdateState{.phase = UpdatePhase::checking});
  std::pair<UpdateState, std::optional<Ready>> outcome;
  try {
    outcome = co_await run_check();
  } catch (const std::exception& e) {
    log::warn(log::Target::updater, "update check failed: {}", e.what());
    // A thrown check falls back to the default state with nothing ready, the same as a failed one.
    outcome = {UpdateState{}, std::nullopt};
  }
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(outcome.first);
    // A check without a package leaves any held ready_ in place.
    if (outcome.second) ready_ = std::move(outcome.second);
  }
  std::lock_guard lock(check_mutex_);
  // Cleared only after the result is stored, so no second check starts in between.
  check_running_ = false;
}

asio::awaitable<Result<std::string>> Updater::fetch(std::string url, std::uint64_t cap,
                                                    bool time_limit) {
  using namespace asio::experimental::awaitable_operators;
  auto sink = std::make_shared<CappedSink>(cap);
  http::Request request;
  request.url = std::move(url);
  request.sink = sink;
  Result<http::Response> reply = fail("no reply");
  if (time_limit) {
    // The feed is small: the whole request has the time limit.
    auto raced = co_await (context_.client->send(std::move(request)) ||
                           context_.timer->wait_for(kFeedTimeLimit));
    if (raced.index() == 1) co_return fail("no answer within 60 seconds");
    reply = std::move(std::get<0>(raced));
  } else {
    // The package may be large: only a stalled connection ends it.
    request.low_speed = http::kStorageLowSpeed;
    reply = co_await context_.client->send(std::move(request));
  }
  if (!reply) co_return fail(reply.error());
  if (reply->status != 200) co_return fail("status " + std::to_string(reply->status));
  co_return std::move(sink->body);
}

asio::awaitable<std::pair<UpdateState, std::optional<Updater::Ready>>> Updater::run_check() {
  using Outcome = std::pair<UpdateState, std::optional<Ready>>;
  const std::string address =
      context_.feed_base + "/" + std::string(kUpdateChannel) + "/latest.json";
  const auto feed_url = parse_url(address);
  // Every failure below logs its reason and returns the default state with nothing ready.
  if (!feed_url || (feed_url->scheme != "https")) {
    log::warn(log::Target::updater, "update check: bad manifest address: {}", "not an https URL");
    co_return Outcome{};
  }
  if (!context_.client || !key_) {
    log::warn(log::Target::updater, "update check: {}", "no HTTP client");
    co_return Outcome{};
  }
  auto body = co_await fetch(feed_url->text(), updater::kMaxFeedBytes, true);
  if (!body) {
    log::warn(log::Target::updater, "update check failed: {}", body.error());
    co_return Outcome{};
  }
  auto offered = updater::read_feed(*body, *feed_url, context_.current_version, context_.platform);
  if (!offered) {
    log::warn(log::Target::updater, "update check failed: {}", offered.error());
    co_return Outcome{};
  }
  if (!*offered) {
    log::info(log::Target::updater, "update check: up to date");
    co_return Outcome{};
  }
  updater::Offer offer = std::move(**offered);
  log::info(log::Target::updater, "update {} found; downloading", offer.version);
  // Set before the download so the status endpoint shows the version being fetched.
  set_state(UpdateState{.phase = UpdatePhase::downloading, .version = offer.version});

  auto package = co_await fetch(offer.url, context_.max_package_bytes, false);
  Status verified = package ? Status{} : Status(fail(package.error()));
  if (verified) {
    auto comment = updater::verify_package(*key_, *package, offer.signature);
    // The signed version must equal the feed's and be a newer release, and the signed platform
    // must match, so a validly signed package for another version or platform is still refused.
    verified = comment ? updater::check_signed_facts(*comment, offer, context_.current_version,
                                                     context_.platform)
                       : Status(fail(comment.error()));
  }
  if (!verified) {
    log::warn(log::Target::updater, "update {} download failed: {}", offer.version,
              verified.error());
    co_return Outcome{};
  }
  log::info(log::Target::updater, "update {} downloaded and verified ({} bytes)", offer.version,
            package->size());
  UpdateState ready{.phase = UpdatePhase::ready, .version = offer.version, .notes = offer.notes};
  co_return Outcome{std::move(ready), Ready{std::move(offer), std::move(*package)}};
}

std::optional<Reply> Updater::refusal() {
  // Moving files are checked first; the open-file count then picks the message: 1 gives kOneOpen,
  // 3 gives "3 files are open in other apps...". A missing callback counts as nothing moving or
  // none open.
  if (context_.checks.files_moving && context_.checks.files_moving()) {
    return json_error(409, kMoving);
  }
  const std::size_t open = context_.checks.open_files ? context_.checks.open_files() : 0;
  if (open == 1) return json_error(409, kOneOpen);
  if (open > 1) {
    return json_error(409, std::to_string(open) +
                               " files are open in other apps. Check them in first, then restart.");
  }
  return std::nullopt;
}

asio::awaitable<Reply> Updater::restart() {
  const auto self = shared_from_this();
  Runtime& runtime = *context_.runtime;
  auto first = [this] { return refusal(); };
  // The checks run on the blocking pool; self keeps the updater alive across the waits.
  if (auto refused = co_await run_blocking(runtime, first)) co_return std::move(*refused);

  std::optional<Ready> ready;
  {
    std::lock_guard lock(state_mutex_);
    // Taking the package out under the lock means two concurrent restarts can't install it twice:
    // the second finds nothing and gets kNoneReady.
    ready.swap(ready_);
  }
  if (!ready) co_return json_error(409, kNoneReady);
  if (context_.installer == nullptr) {
    log::warn(log::Target::updater, "update {} install failed: {}", ready->offer.version,
              "no installer");
    set_state(UpdateState{});
    co_return json_error(500, kInstallFailed);
  }

  // The guard runs again just before the old program is replaced.
  std::optional<Reply> late;
  // Capturing ready and late by reference works because the coroutine frame stays suspended until
  // run_blocking finishes.
  auto install = [this, &ready, &late] {
    return context_.installer->install(ready->package, [this, &late] {
      late = refusal();
      return !late.has_value();
    });
  };
  const Result<platform::Installer::Outcome> installed = co_await run_blocking(runtime, install);
  // When the installer holds the install, the package goes back unless another is already ready,
  // and the reply is the guard's refusal, or kMoving when none was recorded.
  if (installed && *installed == platform::Installer::Outcome::held) {
    std::lock_guard lock(state_mutex_);
    if (!ready_) ready_ = std::move(ready);  // kept ready for the next try
    co_return late ? std::move(*late) : json_error(409, kMoving);
  }
  if (!installed) {
    log::warn(log::Target::updater, "update {} install failed: {}", ready->offer.version,
              installed.error());
    // A failed install drops the package and resets the state to the default.
    set_state(UpdateState{});
    co_return json_error(500, kInstallFailed);
  }
  log::info(log::Target::updater, "update {} installed; restarting", ready->offer.version);
  log::flush();
  const Status restarted = context_.installer->restart();
  if (!restarted) {
    log::warn(log::Target::updater, "update {} restart failed: {}", ready->offer.version,
              restarted.error());
    // The install succeeded but the restart call failed, so the new version runs at the next
    // launch.
    co_return json_error(500, "The update was installed. It starts when you open Orvanta again.");
  }
  co_return empty_response(204);
}

asio::awaitable<Reply> Updater::handle(const Request& request) {
  if (request.path == "/__update" && request.method == "GET") {
    nlohmann::json status = update_status_json(state());
    status["current"] = to_valid_utf8(context_.current_version);
    status["channel"] = kUpdateChannel;
    co_return json_response(200, status);
  }
  if (request.path == "/__update/check" && request.method == "POST") {
    if (context_.runtime != nullptr) {
      // The check runs detached with its own shared_ptr, so the 202 goes back at once; without a
      // runtime nothing is spawned but 202 is still returned.
      asio::co_spawn(
          context_.runtime->executor(),
          [](std::shared_ptr<Updater> self) -> asio::awaitable<void> {
            co_await self->check();
          }(shared_from_this()),
          asio::detached);
    }
    co_return empty_response(202);
  }
  if (request.path == "/__update/restart" && request.method == "POST") {
    co_return co_await restart();
  }
  // Any other path, or a known path with another method, gets 404.
  co_return json_error(404, "not found");
}

}  // namespace orvanta
