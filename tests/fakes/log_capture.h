// Collects the lines the host logs while it is alive, formatted as the log file has them.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  // Every line so far, without its line break.
  std::vector<std::string> lines() const;
  std::vector<std::string> messages() const;  // "LEVEL target: message"
  bool contains(const std::string& text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvanta::testing
