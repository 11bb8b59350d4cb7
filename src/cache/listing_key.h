// Which proxied requests are folder listings that the cache keeps, and their cache keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The cache key (the path with its query, as sent) of a listing the cache keeps, or nothing.
std::optional<std::string> cacheable_listing(std::string_view path_and_query);

// cacheable_listing of the query's decoded "u" value (the /__cache route).
std::optional<std::string> cache_key_from_query(const std::optional<std::string>& query);

}  // namespace orvanta
