// Downloads the web view starts by itself (a link or a navigation it treats as a download),
// as opposed to the pages' /__download jobs: the same Downloads folder and the same naming and
// moving rules. The web view writes into a private staging file; when it has finished, the
// file is hard-linked into Downloads under the first free name (never replacing anything) and
// the staging file goes. Main thread, except the move, which runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "download/downloads.h"
#include "platform/shell.h"

namespace orvanta {

// The name a web-view download is saved under: the suggested name's last path segment,
// "download" when there is none or it is not UTF-8, made fit for the disk by safe_file_name.
std::string web_download_name(std::string_view suggested);

class WebDownloads {
 public:
  using RunBlocking = std::function<void(std::function<void()>)>;
  // staging: downloads.noindex. run_blocking: where the move into Downloads runs (tests: inline).
  WebDownloads(std::filesystem::path staging, EnvLookup env, UserHomeLookup user_home,
               RunBlocking run_blocking);

  // Where the web view writes a download it suggests this name for, or nothing (logged) when
  // there is no Downloads folder.
  std::optional<platform::WebDownload> destination(std::string_view suggested) const;

  // After the web view ended the download: a whole file goes into Downloads, anything else is
  // removed. Logs "download finished ok=...". done, when given, hears where the file landed.
  void finished(const platform::WebDownload& download, bool ok,
                std::function<void(std::optional<std::filesystem::path>)> done = {}) const;

 private:
  std::filesystem::path staging_;
  EnvLookup env_;
  UserHomeLookup user_home_;
  RunBlocking run_blocking_;
};

}  // namespace orvanta
