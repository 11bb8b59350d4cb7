// Scripted faults, looked up by a name (an API path or a storage object key) and a method.
// Thread-safe; a fault with a use count is spent one matching request at a time.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/http_message.h"

namespace orvanta::testing {

class FaultTable {
 public:
  // method "*" (or empty) matches every method, name "*" every name (a storage key not
  // known in advance). A later fault for the same name and method
  // is tried before earlier ones.
  void add(std::string name, std::string method, Fault fault);
  // The fault for this request, counting one use of it; nothing when none matches.
  std::optional<Fault> take(std::string_view name, std::string_view method);
  void clear();

 private:
  struct Entry {
    std::string name;
    std::string method;
    Fault fault;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orvanta::testing
