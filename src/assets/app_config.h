// The application's built-in configuration record: its identity, icons, updater settings and
// the embedded file table. Start-up builds it once and hands it on; nothing changes it after
// that, so it may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assets/file_table.h"
#include "base/result.h"

namespace orvanta {

inline constexpr std::string_view kProductName = "Orvanta";
// The one version of the application: user agent, client header, device enrolment, updates.
inline constexpr std::string_view kAppVersion = "1.0.3";
inline constexpr std::string_view kPackageDescription = "Orvanta Desktop";
inline constexpr std::string_view kPackageAuthors = "Orvanta Ltd";

// The update feed: "{base}/{channel}/latest.json"; "stable" is the only channel.
inline constexpr std::string_view kUpdateFeedBase = "https://downloads.orvanta.com/desktop";
inline constexpr std::string_view kUpdateChannel = "stable";
std::string update_feed_url(std::string_view base, std::string_view channel);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one URL: the feed of the stable channel
  std::string pubkey;                  // verifies update signatures; empty: never update
  bool require_signed_version = true;  // refuse a package whose signature omits its version
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data, configuration, cache and log folders
  std::string package_description;
  std::string package_authors;
  std::vector<std::string> icons;  // the icon files, largest last
  UpdaterConfig updater;
  FileTable files;
};

// MAJOR.MINOR.PATCH with optional -pre-release and +build parts (semver 2.0.0).
bool is_semantic_version(std::string_view text);

// The record of this build. Fails only when the version is not a semantic version, which
// stops start-up.
Result<AppConfig> make_app_config();

}  // namespace orvanta
