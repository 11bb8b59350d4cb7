// In-app updates. Off while no update key is built in.
#pragma once

#include <string>

namespace orvanta {

class Updater {
 public:
  explicit Updater(std::string pubkey) : pubkey_(std::move(pubkey)) {}
  bool enabled() const { return !pubkey_.empty(); }

 private:
  std::string pubkey_;
};

}  // namespace orvanta
