/*
 * Checks the settings make_app_config builds: the identity, the update source and its key, the
 * icon list and the embedded file table. It also runs the semantic-version checker over valid and
 * invalid texts.
 */
#include "assets/app_config.h"

#include <gtest/gtest.h>

#include "assets/embedded.h"

namespace orvanta {
namespace {

TEST(AppConfig, IdentityAndUpdater) {
  const Result<AppConfig> config = make_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Orvanta");
  EXPECT_EQ(config->version, "1.0.3");
  EXPECT_EQ(config->identifier, "com.orvanta.desktop");
  EXPECT_EQ(config->updater.endpoints,
            (std::vector<std::string>{"https://downloads.orvanta.com/desktop/stable/latest.json"}));
  // The updater's key must be the one embedded in the binary.
  EXPECT_EQ(config->updater.pubkey, embedded::update_pubkey());
  EXPECT_TRUE(config->updater.require_signed_version);
  ASSERT_FALSE(config->icons.empty());
  EXPECT_EQ(config->icons.front(), "icons/hicolor/16x16/apps/com.orvanta.desktop.png");
  EXPECT_EQ(config->icons.back(), "icons/hicolor/512x512/apps/com.orvanta.desktop.png");
  EXPECT_TRUE(config->files.lookup("/index.html"));
}

TEST(AppConfig, SemanticVersions) {
  // The invalid cases cover leading zeros in numeric parts and in numeric pre-release identifiers,
  // empty identifiers, characters other than letters, digits and hyphens, missing or extra parts,
  // and surrounding text; build metadata may start with a zero ("01").
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"1.0.3", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.0.0-rc.1", true},
      {"1.0.0-0a.x-y", true},
      {"1.0.0+build.01", true},
      {"1.0.0-beta+exp.sha", true},
      {"", false},
      {"1.0", false},
      {"1.0.3.4", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1..0", false},
      {"a.b.c", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-01", false},
      {"1.0.0-alpha..1", false},
      {"1.0.0-al_pha", false},
      {" 1.0.0", false},
      {"v1.0.0", false},
      {"1.0.-1", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_semantic_version(text), valid) << text;
}

}  // namespace
}  // namespace orvanta
