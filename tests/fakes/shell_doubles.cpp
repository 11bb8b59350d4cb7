/*
 * Records what the shell doubles are asked to do, and returns the configured failure when one is
 * set. FakeWindows shares one FakeWindow until it is closed. RecordingInhibitor hands out holds
 * that count themselves up and down through a shared counter.
 */
#include "fakes/shell_doubles.h"

namespace orvanta::testing {

Status RecordingNotifier::show(std::string_view title, std::string_view body) {
  // When fail_with is set, the call fails before anything is recorded. RecordingOpener does the
  // reverse and records first.
  if (fail_with) return fail(*fail_with);
  std::lock_guard lock(mutex_);
  shown_.emplace_back(std::string(title), std::string(body));
  return {};
}

std::vector<std::pair<std::string, std::string>> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Status RecordingDock::set(std::optional<unsigned> percent) {
  std::lock_guard lock(mutex_);
  calls_.push_back(percent);
  return {};
}

std::vector<std::optional<unsigned>> RecordingDock::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Status FakeWindow::load(const std::string& url) {
  if (fail_load_with) return fail(*fail_load_with);
  std::lock_guard lock(mutex_);
  loaded_.push_back(url);
  return {};
}

std::vector<std::string> FakeWindow::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

Status FakeWindow::evaluate_script(const std::string& script) {
  if (fail_script_with) return fail(*fail_script_with);
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return {};
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

Status RecordingOpener::open_with_default_app(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path.string());
  if (fail_with) return fail(*fail_with);
  return {};
}

Status RecordingOpener::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back(uri);
  if (fail_with) return fail(*fail_with);
  return {};
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<platform::MainWindow> FakeWindows::main_window() {
  std::lock_guard lock(mutex_);
  return window_;
}

void FakeWindows::open() {
  std::lock_guard lock(mutex_);
  // Opening again keeps the existing window, so a handle from an earlier window() call stays the
  // same object.
  if (!window_) window_ = std::make_shared<FakeWindow>();
}

void FakeWindows::close() {
  std::lock_guard lock(mutex_);
  // Callers still holding the window keep it alive, but main_window() returns null from now on.
  window_.reset();
}

std::shared_ptr<FakeWindow> FakeWindows::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

namespace {
class CountedHold final : public platform::PowerHold {
 public:
  // The counter is shared with the inhibitor and lives as long as any hold does. held() is the
  // number of holds alive now.
  explicit CountedHold(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) {
    ++*held_;
  }
  ~CountedHold() override { --*held_; }

 private:
  std::shared_ptr<std::atomic<int>> held_;
};
}  // namespace

Result<std::unique_ptr<platform::PowerHold>> RecordingInhibitor::hold(std::string_view) {
  ++requests_;
  // Every request is counted, whether refused or not. A refusal's message is the number set in
  // refuse_with.
  if (refuse_with) return fail(std::to_string(*refuse_with));
  return std::make_unique<CountedHold>(held_);
}

}  // namespace orvanta::testing
