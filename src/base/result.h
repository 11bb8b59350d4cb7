// Failures are values: a Result carries either the value or a message written for a person.
#pragma once

#include <expected>
#include <string>

namespace orvanta {

template <class T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace orvanta
