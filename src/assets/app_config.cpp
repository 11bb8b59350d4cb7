/*
 * Builds the application's configuration record from compile-time constants, after checking that
 * the version string is a semantic version. is_semantic_version strips any +build suffix first and
 * then any -pre-release suffix, checking each with valid_identifiers. What is left must be three
 * dot-separated numbers, which valid_number checks. make_app_config runs that check before filling
 * the record, so a malformed version gives an error instead of a record.
 */
#include "assets/app_config.h"

#include <fmt/format.h>

#include "assets/embedded.h"
#include "assets/icons.h"
#include "base/data_dirs.h"

namespace orvanta {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when numeric_rule is set (pre-release), any digits otherwise (build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // An empty suffix fails, so "1.0.0-" and "1.0.0+" are rejected.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // When there is no further dot, dot is npos and dot - start wraps to a huge count; substr
    // clamps it, so the last part runs to the end of the text.
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // In a pre-release "01" fails while "0" and "10" pass; in build metadata "01" passes.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_number(std::string_view part) {
  // "0" passes; "" and "00" fail, as does any non-digit.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string update_feed_url(std::string_view base, std::string_view channel) {
  return fmt::format("{}/{}/latest.json", base, channel);
}

bool is_semantic_version(std::string_view text) {
  std::string_view core = text;
  // '+' is split off before '-' because build metadata may hold dashes: in "1.0.0+build-7" a first
  // split on '-' would treat "7" as the pre-release.
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return false;
    core = core.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  // Only the first dash splits, so "1.0.0-rc-1" gives the single identifier "rc-1", which is valid
  // because '-' is an identifier character.
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(core.substr(dash + 1), true)) return false;
    core = core.substr(0, dash);
  }
  const std::size_t first = core.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = core.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return valid_number(core.substr(0, first)) &&
         valid_number(core.substr(first + 1, second - first - 1)) &&
         valid_number(core.substr(second + 1));
}

Result<AppConfig> make_app_config() {
  if (!is_semantic_version(kAppVersion)) {
    return fail(fmt::format("the version {} is not a semantic version", kAppVersion));
  }
  AppConfig config{
      .product_name = std::string(kProductName),
      .version = std::string(kAppVersion),
      .identifier = std::string(kAppIdentifier),
      .package_description = std::string(kPackageDescription),
      .package_authors = std::string(kPackageAuthors),
      .icons = {},
      .updater = {.endpoints = {update_feed_url(kUpdateFeedBase, kUpdateChannel)},
                  .pubkey = std::string(embedded::update_pubkey()),
                  .require_signed_version = true},
      .files = FileTable(),
  };
  // app_icon_pngs returns the icons smallest first, so the list ends with the largest.
  for (const auto& icon : app_icon_pngs())
    config.icons.push_back("icons/" + std::string(icon.file));
  return config;
}

}  // namespace orvanta
