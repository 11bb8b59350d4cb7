// Header lists as the HTTP layer and the router carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta {

// Header names and values in the order they were given. Names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header of that name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

}  // namespace orvanta
