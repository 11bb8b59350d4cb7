// The bridge that the host injects into every page carries two lists of the host's own: the
// Quick Look kinds and the mirrored interface preferences. Both are read back from the embedded
// bridge text, so the page and the host cannot drift apart.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "assets/pages.h"
#include "quicklook/quicklook_types.h"
#include "session/prefs.h"

namespace orvanta {
namespace {

// The string literals of `const NAME = Object.freeze([...]);`, or nothing when the
// declaration is missing or its list holds anything but double-quoted texts.
std::optional<std::vector<std::string>> frozen_list(std::string_view script,
                                                    std::string_view name) {
  const std::string head = "const " + std::string(name) + " = Object.freeze([";
  const auto start = script.find(head);
  if (start == std::string_view::npos || script.find(head, start + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto from = start + head.size();
  const auto end = script.find("]);", from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string body(script.substr(from, end - from));

  static const std::regex literal(R"re("([^"\\]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), literal);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  if (std::regex_replace(body, literal, "").find_first_not_of(", \n") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

TEST(BridgeLists, QuickLookKindsMatchTheHost) {
  EXPECT_EQ(frozen_list(page_bridge_text(), "QUICK_LOOK"), texts(kQuickLookExtensions));
}

TEST(BridgeLists, MirroredPreferencesMatchTheHost) {
  EXPECT_EQ(frozen_list(page_bridge_text(), "UI_KEYS"), texts(kUiKeys));
}

TEST(BridgeLists, TheReaderRefusesWhatItCannotCheck) {
  EXPECT_EQ(frozen_list(R"(const A = Object.freeze(["x", "y"]);)", "A"),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(frozen_list(R"(const A = Object.freeze(["x", B]);)", "A"), std::nullopt);
  EXPECT_EQ(frozen_list(R"(const A = Object.freeze(["x"]);)", "B"), std::nullopt);
  EXPECT_EQ(frozen_list(R"(const A = Object.freeze(["x"]); const A = Object.freeze([]);)", "A"),
            std::nullopt);
}

}  // namespace
}  // namespace orvanta
