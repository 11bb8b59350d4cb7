// Desktop notifications. Linux: libnotify. Any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace orvanta::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; an error text when the desktop refused it.
  virtual Status show(std::string_view title, std::string_view body) = 0;
};

}  // namespace orvanta::platform
