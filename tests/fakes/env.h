// An environment made of a fixed table, for tests of the settings read from it.
#pragma once

#include <map>
#include <string>

#include "base/env.h"

namespace orvanta::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace orvanta::testing
