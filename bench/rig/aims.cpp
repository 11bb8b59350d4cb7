/*
 * Collects benchmark aims, each a measured value checked against a lower or upper bound, and
 * renders them as report lines in the header's format. print writes those lines and reports
 * whether all of them were met.
 */
#include "rig/aims.h"

#include <fmt/format.h>

#include <cstdio>

namespace orvanta::bench {

void Aims::at_least(std::string name, double value, double target, int decimals) {
  aims_.push_back({std::move(name), value, target, true, decimals});
}

void Aims::at_most(std::string name, double value, double target, int decimals) {
  aims_.push_back({std::move(name), value, target, false, decimals});
}

std::vector<std::string> Aims::lines() const {
  std::vector<std::string> out;
  for (const Aim& a : aims_) {
    // An aim that exactly equals its target counts as met in either direction.
    const bool met = a.at_least ? a.value >= a.target : a.value <= a.target;
    out.push_back(fmt::format("aim {}: {:.{}f} ({} {:.{}f}) {}", a.name, a.value, a.decimals,
                              a.at_least ? ">=" : "<=", a.target, a.decimals,
                              met ? "met" : "missed"));
  }
  return out;
}

bool Aims::print() const {
  bool all = true;
  for (const std::string& line : lines()) {
    std::printf("%s\n", line.c_str());
    // The verdict is read back from the formatted text, so this suffix test depends on lines()
    // keeping the words met and missed.
    all = all && line.ends_with(" met");
  }
  std::fflush(stdout);
  return all;
}

}  // namespace orvanta::bench
