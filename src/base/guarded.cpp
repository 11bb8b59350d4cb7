#include "base/guarded.h"

#include <cstdio>

namespace orvanta::detail {

void log_escaped(std::string_view name, log::Target target) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log::error(target, "{} failed: {}", name, e.what());
    } catch (...) {
      log::error(target, "{} failed", name);
    }
  } catch (...) {
    // The log itself failed: the last word goes to stderr.
    std::fputs("orvanta: an error could not be logged\n", stderr);
  }
}

}  // namespace orvanta::detail
