#include "base/log.h"

#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/data_dirs.h"
#include "base/private_file.h"
#include "base/unique_fd.h"

namespace orvanta::log {
namespace {

constexpr std::array<std::string_view, 16> kTargets = {
    "orvanta_desktop_lib",           "orvanta_desktop_lib::proxy",
    "orvanta_desktop_lib::session",  "orvanta_desktop_lib::cache",
    "orvanta_desktop_lib::updater",  "orvanta_desktop_lib::menu",
    "orvanta_desktop_lib::power",    "orvanta_desktop_lib::download",
    "orvanta_desktop_lib::upload",   "orvanta_desktop_lib::ingest",
    "orvanta_desktop_lib::drops",    "orvanta_desktop_lib::opens",
    "orvanta_desktop_lib::autosave", "orvanta_desktop_lib::quicklook",
    "orvanta_desktop_lib::device",   "orvanta_desktop_lib::lock",
};

constexpr auto kFlushEvery = std::chrono::seconds(1);

// Upper-case level names: INFO, WARN, ERROR.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARN";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        name = "OFF";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ[%n][%*] %v");
  return f;
}

// One file that never grows past max_bytes: when the next line would not fit, the file is
// truncated and starts over, so only the current file is kept.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepOneFileSink(spdlog::filename_t path, std::size_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {
    file_.open(path_, false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ + line.size() > max_bytes_) {
      file_.close();
      file_.open(path_, true);  // truncate
      size_ = 0;
    }
    if (line.size() > max_bytes_) return;  // a line that can never fit is dropped
    file_.write(line);
    size_ += line.size();
    // Lines are buffered and reach the file from the periodic flush, so a request never waits
    // on the disk; a warning or an error goes out at once, with everything before it.
    if (msg.level >= spdlog::level::warn) file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::filename_t path_;
  std::size_t max_bytes_;
  spdlog::details::file_helper file_;
  std::size_t size_ = 0;
};

// Every target's logger writes to this one sink, which hands lines on to whatever sink was
// installed last. The loggers are made once and never replaced, so references stay valid.
class SwitchSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set(spdlog::sink_ptr inner) {
    std::lock_guard lock(mutex_);
    inner_ = std::move(inner);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (inner_) inner_->log(msg);
  }
  void flush_() override {
    if (inner_) inner_->flush();
  }

 private:
  spdlog::sink_ptr inner_;
};

// Flushes the sink every kFlushEvery on a thread of its own, and once more when it stops (at
// exit, when the registry goes), so no line of a normal exit is lost.
class Flusher {
 public:
  explicit Flusher(std::shared_ptr<SwitchSink> sink) : sink_(std::move(sink)) {}
  ~Flusher() { stop(); }

  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    sink_->flush();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kFlushEvery, [this] { return stopping_; })) {
      lock.unlock();
      sink_->flush();
      lock.lock();
    }
  }

  std::shared_ptr<SwitchSink> sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Registry {
  std::shared_ptr<SwitchSink> sink = std::make_shared<SwitchSink>();
  std::array<std::unique_ptr<spdlog::logger>, kTargets.size()> loggers;
  Flusher flusher{sink};  // last: stopped before the loggers go

  Registry() {
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
      loggers[i] = std::make_unique<spdlog::logger>(std::string(kTargets[i]), sink);
      loggers[i]->set_level(spdlog::level::info);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::string_view target_name(Target target) {
  return kTargets[static_cast<std::size_t>(target)];
}

Status install_file_sink(const std::filesystem::path& folder, std::size_t max_bytes) {
  // The log holds paths and page warnings: the folder is the owner's alone (0700), the file
  // too (0600), also when an earlier run left them open to others.
  auto made = ensure_private_folder(folder);
  if (!made) return fail("couldn't create the log folder: " + made.error());
  const std::filesystem::path file = folder / kFileName;
  std::error_code ec;
  const bool link = std::filesystem::is_symlink(file, ec);  // said again once the log is there
  if (Result<UniqueFd> fd = open_private_file(file, O_APPEND, "log file"); !fd) {
    return fail("couldn't open the log file: " + fd.error());
  }
  try {
    auto sink = std::make_shared<KeepOneFileSink>(file.string(), max_bytes);
    install_sink(std::move(sink));
    registry().flusher.start();
    if (link)
      warn(Target::root, "removed a symbolic link in place of the log file: {}", file.string());
  } catch (const spdlog::spdlog_ex& e) {
    return fail(std::string("couldn't open the log file: ") + e.what());
  }
  return {};
}

void install_sink(spdlog::sink_ptr sink) {
  sink->set_formatter(line_formatter());
  registry().sink->set(std::move(sink));
}

void flush() {
  registry().sink->flush();
}

spdlog::logger& logger(Target target) {
  return *registry().loggers[static_cast<std::size_t>(target)];
}

}  // namespace orvanta::log
