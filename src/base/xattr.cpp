/*
 * Writes one extended attribute, with "user." put before the name; setxattr's flag 0 creates or
 * replaces it, and a failure carries errno's message.
 */
#include "base/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvanta {

Status set_user_attribute(const std::filesystem::path& path, std::string_view name,
                          std::string_view value) {
  const std::string key = "user." + std::string(name);
  if (::setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
    return fail(std::generic_category().message(errno));
  }
  return {};
}

}  // namespace orvanta
