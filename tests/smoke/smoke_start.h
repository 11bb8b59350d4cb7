// The start-up both window smoke programs share: the log to stderr, the test page (the first
// argument, else the built-in path), the GTK shell and a private temporary folder that goes
// away with the start. Prints why and gives nothing when any of them fails.
#pragma once

#include <glib.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.h"
#include "platform/linux/glib_holders.h"
#include "platform/linux/shell.h"

namespace orvanta::smoke {

// Removes the folder and everything in it when destroyed.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder& operator=(TempFolder&&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Start {
  std::string page;
  TempFolder folder;
  std::unique_ptr<platform::linux_shell::Shell> shell;  // last, so it goes before the folder
};

// folder_template: for g_dir_make_tmp, e.g. "orvanta-smoke-XXXXXX".
inline std::optional<Start> start(int argc, char** argv, const char* default_page,
                                  const char* folder_template) {
  log::install_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  const std::string page_path = argc > 1 ? argv[1] : default_page;
  std::ifstream in(page_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "smoke: can't read %s\n", page_path.c_str());
    return std::nullopt;
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto shell = platform::linux_shell::Shell::create();
  if (!shell) {
    std::fprintf(stderr, "smoke: %s\n", shell.error().c_str());
    return std::nullopt;
  }
  const platform::linux_shell::GCharPtr dir{g_dir_make_tmp(folder_template, nullptr)};
  if (!dir) {
    std::fprintf(stderr, "smoke: can't make a temporary folder\n");
    return std::nullopt;
  }
  return Start{std::move(page), TempFolder(dir.get()), std::move(*shell)};
}

}  // namespace orvanta::smoke
