/*
 * Installs a Sink as the log's sink for the capture's lifetime, and a null sink afterwards, so
 * later lines are dropped. The Sink keeps each formatted line without its line break. lines(),
 * messages() and contains() each read a copy of that list.
 */
#include "fakes/log_capture.h"

#include <spdlog/sinks/null_sink.h>

#include "base/log.h"

namespace orvanta::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, and lines() and clear() take that same mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::install_sink(sink_);
}

LogCapture::~LogCapture() {
  log::install_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    // "{time}[{target}][{LEVEL}] {message}" -> "LEVEL target: message"
    const auto t0 = line.find('[');
    const auto t1 = line.find("][", t0);
    const auto l1 = line.find("] ", t1 + 2);
    if (t0 == std::string::npos || t1 == std::string::npos || l1 == std::string::npos) continue;
    // For example, "12:00[proxy][INFO] started" yields target "proxy" and level "INFO", giving
    // "INFO proxy: started". A line without both bracket pairs is skipped.
    out.push_back(line.substr(t1 + 2, l1 - t1 - 2) + " " + line.substr(t0 + 1, t1 - t0 - 1) + ": " +
                  line.substr(l1 + 2));
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace orvanta::testing
