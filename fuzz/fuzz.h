// Shared by the fuzz targets: the input as text, and a check that stops the run with the
// failed promise when it does not hold (libFuzzer then keeps the input as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace orvanta::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* promise, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, promise);
  std::abort();
}

// A clock that stands still, so that a run depends on its input only.
class FixedClock final : public Clock {
 public:
  std::uint64_t unix_now() const override { return 1'700'000'000; }
  std::uint64_t monotonic_now() const override { return 1000; }
  std::uint64_t monotonic_ms() const override { return 1'000'000; }
};

// Splits text at the first occurrence of sep: {before, after}; after is empty when absent.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace orvanta::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::orvanta::fuzz::broken(#cond, __FILE__, __LINE__))
