/*
 * Finds the first header whose name matches in any letter case. The view it returns borrows from
 * the list.
 */
#include "base/headers.h"

#include "base/text.h"

namespace orvanta {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace orvanta
