/*
 * Decides whether a proxied path with its query is one of five listing endpoints the cache keeps,
 * and returns that text unchanged as the cache key.
 */
#include "cache/listing_key.h"

#include <array>

#include "base/replies.h"

namespace orvanta {

std::optional<std::string> cacheable_listing(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kListings = {
      "/api/tree", "/api/shared", "/api/shared-by-me", "/api/trash", "/api/recent"};
  if (text.size() > 512) return std::nullopt;
  if (text.find_first_of("\r\n#") != std::string_view::npos) return std::nullopt;
  // Only the part before '?' is compared, so /api/tree?x=1 is kept with its query, while
  // /api/tree/x is not.
  const std::string_view path = text.substr(0, text.find('?'));
  for (std::string_view listing : kListings) {
    if (path == listing) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> cache_key_from_query(const std::optional<std::string>& query) {
  const std::optional<std::string> u = query_u(query);
  if (!u) return std::nullopt;
  return cacheable_listing(*u);
}

}  // namespace orvanta
