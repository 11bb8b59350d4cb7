// The application log: level info and above, one file "Orvanta.log" of at most 2,000,000 bytes
// (only the current file is kept), UTC time stamps, lines "{time}[{target}][{level}] {message}".
// The facility is process-wide: install a sink once at start-up (or in a test), then log from
// any thread. Nothing secret is ever passed to it.
#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace orvanta::log {

// The module that writes a line; its name is the line's target.
enum class Target {
  root,
  proxy,
  session,
  cache,
  updater,
  menu,
  power,
  download,
  upload,
  ingest,
  drops,
  opens,
  autosave,
  quicklook,
  device,
  lock,
};

// "orvanta_desktop_lib" or "orvanta_desktop_lib::{module}".
std::string_view target_name(Target target);

inline constexpr std::size_t kMaxFileBytes = 2'000'000;
inline constexpr std::string_view kFileName = "Orvanta.log";

// Sends every target to the file kFileName in folder (created if missing), replacing any sink.
// Lines are buffered off the request path: written out every second, at once from a warning
// or an error (with every line before it), on flush(), and at exit.
Status install_file_sink(const std::filesystem::path& folder,
                         std::size_t max_bytes = kMaxFileBytes);
// Sends every target to the given sink (tests), replacing any sink.
void install_sink(spdlog::sink_ptr sink);

spdlog::logger& logger(Target target);

// Writes out every buffered line now. Any thread.
void flush();

template <class... Args>
void info(Target t, spdlog::format_string_t<Args...> f, Args&&... args) {
  logger(t).info(f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(Target t, spdlog::format_string_t<Args...> f, Args&&... args) {
  logger(t).warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void error(Target t, spdlog::format_string_t<Args...> f, Args&&... args) {
  logger(t).error(f, std::forward<Args>(args)...);
}

}  // namespace orvanta::log
