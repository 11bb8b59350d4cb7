/*
 * Finds and makes the user's Downloads folder. downloads_folder takes the home from HOME, else the
 * user database, reads user-dirs.dirs from an absolute XDG_CONFIG_HOME or from ~/.config, and
 * takes its XDG_DOWNLOAD_DIR through user_dirs_download, falling back to Downloads in the home.
 * ensure_downloads_folder creates the chosen path when it is missing.
 */
#include "download/downloads_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/errno_words.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace orvanta {

std::optional<fs::path> user_dirs_download(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<fs::path> found;
  std::size_t pos = 0;
  // pos <= size lets a last line without a newline be read, and end + 1 past the size ends the
  // loop. A later matching line overwrites an earlier one, so the last usable line wins.
  while (pos <= text.size()) {
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = trim_ascii(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    // A value with an inner quote is skipped, as is any relative form other than $HOME: "$HOME/Dl"
    // gives home/Dl, "/data/dl" stays as it is, and "Dl" is ignored.
    if (line.find('"') != std::string_view::npos) continue;
    if (line == "$HOME" || line == "$HOME/") {
      found = home;
    } else if (line.starts_with("$HOME/")) {
      found = home / fs::path(line.substr(6));
    } else if (line.starts_with('/')) {
      found = fs::path(line);
    }
  }
  return found;
}

std::optional<fs::path> downloads_folder(const EnvLookup& env, const UserHomeLookup& user_home) {
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = user_home ? user_home() : std::nullopt;
  if (!home || home->empty()) return std::nullopt;

  fs::path config = fs::path(*home) / ".config";
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    config = *xdg;
  }
  std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto dir = user_dirs_download(text.str(), *home)) return dir;
  }
  return fs::path(*home) / "Downloads";
}

Status ensure_downloads_folder(const fs::path& folder) {
  const auto refuse = [&](int error) {
    return fail("Couldn't make your Downloads folder (" + folder.string() +
                "): " + errno_words(error));
  };
  struct stat st {};
  // An existing path that is not a directory is refused as ENOTDIR.
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : refuse(ENOTDIR);
  // From the top down, so each missing parent is made with the same mode.
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) continue;
    const int error = errno;
    // EEXIST on a directory is not an error: an existing parent, or one made by another process in
    // between. EEXIST on anything else is reported as ENOTDIR.
    if (error == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return refuse(error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

}  // namespace orvanta
