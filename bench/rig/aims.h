// The one output convention of every benchmark: after its tables, one line per aim,
//   aim NAME: VALUE (>= TARGET) met      or      aim NAME: VALUE (<= TARGET) missed
// so that a reader and a script see at once which aims hold. Single-threaded.
#pragma once

#include <string>
#include <vector>

namespace orvanta::bench {

class Aims {
 public:
  // value should be at least target / at most target.
  void at_least(std::string name, double value, double target, int decimals = 2);
  void at_most(std::string name, double value, double target, int decimals = 2);
  // Prints every line to standard output; true when every aim is met.
  bool print() const;
  std::vector<std::string> lines() const;

 private:
  struct Aim {
    std::string name;
    double value;
    double target;
    bool at_least;
    int decimals;
  };
  std::vector<Aim> aims_;
};

}  // namespace orvanta::bench
