#include "base/data_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/log.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

std::string describe(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

Result<AppDirs> app_dirs(const EnvLookup& env) {
  const std::optional<std::string> home = env("HOME");
  const auto base = [&](const char* var, const char* fallback) -> Result<fs::path> {
    if (auto value = env(var); value && !value->empty() && fs::path(*value).is_absolute()) {
      return fs::path(*value);
    }
    if (!home || home->empty()) return fail(std::string("neither ") + var + " nor HOME is set");
    return fs::path(*home) / fallback;
  };
  auto cache = base("XDG_CACHE_HOME", ".cache");
  auto data = base("XDG_DATA_HOME", ".local/share");
  auto config = base("XDG_CONFIG_HOME", ".config");
  auto state = base("XDG_STATE_HOME", ".local/state");
  for (const auto* r : {&cache, &data, &config, &state}) {
    if (!*r) return fail(r->error());
  }
  return AppDirs{*cache / kAppIdentifier, *data / kAppIdentifier, *config / kAppIdentifier,
                 *state / kAppIdentifier};
}

Result<fs::path> ensure_private_folder(const fs::path& folder) {
  // The app's own folders start at its top folder (the one named by the identifier); from there
  // down each is made 0700 at once, never briefly readable by others, and kept 0700. The
  // shared folders above it (~/.local/share, ~/.cache) are made as usual and left alone.
  std::vector<fs::path> owned{folder};  // the folder first, then its parents up to the top
  std::vector<fs::path> above;
  for (fs::path p = folder; p.filename() != kAppIdentifier && p.has_relative_path();) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    above.push_back(parent);
    if (parent.filename() == kAppIdentifier) {
      owned.insert(owned.end(), above.begin(), above.end());
      break;
    }
    p = std::move(parent);
  }
  std::error_code ec;
  const fs::path& top = owned.back();
  if (top.has_parent_path()) fs::create_directories(top.parent_path(), ec);
  for (auto it = owned.rbegin(); !ec && it != owned.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("couldn't create " + it->string() + ": " +
                  describe(std::error_code(errno, std::generic_category())));
    }
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail("couldn't set the mode of " + it->string() + ": " + describe(ec));
  }
  if (ec) return fail("couldn't create " + folder.string() + ": " + describe(ec));
  return folder;
}

Result<std::size_t> sweep_partial_downloads(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("couldn't list " + folder.string() + ": " + describe(ec));
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".part") continue;
    // remove() would also take an empty folder named *.part; only files are leftovers.
    std::error_code type_ec;
    if (fs::is_directory(fs::symlink_status(path, type_ec))) continue;
    std::error_code rm_ec;
    if (fs::remove(path, rm_ec) && !rm_ec) ++removed;
  }
  return removed;
}

Result<fs::path> prepare_downloads_folder(const fs::path& cache_folder) {
  auto folder = ensure_private_folder(cache_folder / "downloads.noindex");
  if (!folder) return folder;
  auto removed = sweep_partial_downloads(*folder);
  if (!removed) return fail(removed.error());
  if (*removed > 0) {
    log::info(log::Target::download, "removed {} partial download(s) left by an earlier run",
              *removed);
  }
  return folder;
}

}  // namespace orvanta
