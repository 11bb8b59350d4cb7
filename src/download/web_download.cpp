/*
 * Places downloads the web view starts on its own and settles them when they end. destination
 * returns a record with a staging path built from a fresh id plus ".part", the Downloads folder
 * and a cleaned name. finished takes that record back: on success it tries move_into_folder, it
 * unlinks the part whenever nothing landed, then it logs and hands the landed path to done. The
 * work runs through run_blocking_ when one is given, otherwise inline on the calling thread.
 */
#include "download/web_download.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/file_names.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "download/download_finish.h"
#include "download/downloads_folder.h"

namespace orvanta {

namespace fs = std::filesystem;

std::string web_download_name(std::string_view suggested) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is kept. "a/b.txt"
  // gives "b.txt", and "dir/" gives an empty name, which becomes "download".
  std::string_view name = suggested.substr(std::min(suggested.size(), suggested.rfind('/') + 1));
  if (name.empty() || !is_valid_utf8(name)) name = "download";
  return safe_file_name(name);
}

WebDownloads::WebDownloads(fs::path staging, EnvLookup env, UserHomeLookup user_home,
                           RunBlocking run_blocking)
    : staging_(std::move(staging)),
      env_(std::move(env)),
      user_home_(std::move(user_home)),
      run_blocking_(std::move(run_blocking)) {}

std::optional<platform::WebDownload> WebDownloads::destination(std::string_view suggested) const {
  const std::optional<fs::path> folder = downloads_folder(env_, user_home_);
  if (!folder) {
    log::warn(log::Target::root, "no Downloads folder: no home folder");
    return std::nullopt;
  }
  if (Status made = ensure_downloads_folder(*folder); !made) {
    log::warn(log::Target::root, "web download refused: {}", made.error());
    return std::nullopt;
  }
  // The fresh id gives each download its own part file in the staging folder.
  return platform::WebDownload{staging_ / (new_id() + ".part"), *folder,
                               web_download_name(suggested)};
}

void WebDownloads::finished(const platform::WebDownload& download, bool ok,
                            std::function<void(std::optional<fs::path>)> done) const {
  // Copies of download and done are captured so the work can run on the pool after this call
  // returns.
  auto work = [download, ok, done = std::move(done)] {
    std::optional<fs::path> landed;
    if (ok) {
      auto moved = move_into_folder(download.part, download.folder, download.name);
      if (moved) {
        landed = moved->path;
      } else {
        log::warn(log::Target::root, "download could not be saved into Downloads: {}",
                  moved.error());
      }
    }
    // The part is also removed when ok was true but the move failed; the result of unlink is not
    // checked.
    if (!landed) ::unlink(download.part.c_str());
    log::info(log::Target::root, "download finished ok={}", landed.has_value());
    if (done) done(landed);
  };
  // With no runner, the move happens on the calling thread.
  if (run_blocking_) {
    run_blocking_(std::move(work));
  } else {
    work();
  }
}

}  // namespace orvanta
