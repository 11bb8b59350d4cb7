// Recording doubles of the shell's facilities: notifier, launcher progress, main window and
// power inhibitor. Thread-safe, so routes on other threads may use them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dock_progress.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/power.h"
#include "platform/window.h"

namespace orvanta::testing {

class RecordingNotifier final : public platform::Notifier {
 public:
  Status show(std::string_view title, std::string_view body) override;
  std::vector<std::pair<std::string, std::string>> shown() const;
  std::optional<std::string> fail_with;  // set before use

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class RecordingDock final : public platform::DockProgress {
 public:
  Status set(std::optional<unsigned> percent) override;
  // Every call in order; nothing stands for "removed".
  std::vector<std::optional<unsigned>> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<unsigned>> calls_;
};

class FakeWindow final : public platform::MainWindow {
 public:
  std::optional<bool> has_focus() override {
    return focus_.load() == 2 ? std::nullopt : std::optional<bool>(focus_.load() == 1);
  }
  Status load(const std::string& url) override;
  Status evaluate_script(const std::string& script) override;
  void set_focus(std::optional<bool> focus) { focus_ = focus ? (*focus ? 1 : 0) : 2; }
  std::vector<std::string> loaded() const;
  std::vector<std::string> scripts() const;
  std::optional<std::string> fail_load_with;
  std::optional<std::string> fail_script_with;

 private:
  std::atomic<int> focus_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> loaded_;
  std::vector<std::string> scripts_;
};

// Records what it was asked to open; fails with fail_with when set.
class RecordingOpener final : public platform::Opener {
 public:
  Status open_with_default_app(const std::filesystem::path& path) override;
  Status open_uri(const std::string& uri) override;
  std::vector<std::string> opened() const;
  std::optional<std::string> fail_with;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class FakeWindows final : public platform::Windows {
 public:
  std::shared_ptr<platform::MainWindow> main_window() override;
  // Opens or closes the main window.
  void open();
  void close();
  std::shared_ptr<FakeWindow> window() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FakeWindow> window_;
};

// Grants holds unless told to refuse; counts what is held.
class RecordingInhibitor final : public platform::PowerInhibitor {
 public:
  Result<std::unique_ptr<platform::PowerHold>> hold(std::string_view reason) override;
  int held() const { return *held_; }
  int requests() const { return requests_; }
  std::optional<int> refuse_with;

 private:
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> requests_{0};
};

}  // namespace orvanta::testing
