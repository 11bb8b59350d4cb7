/*
 * Keeps scripted faults in one mutex-guarded list: add appends, take scans from the newest entry
 * and spends one use of the first match, and clear empties the list.
 */
#include "fake_service/fault_table.h"

namespace orvanta::testing {

void FaultTable::add(std::string name, std::string method, Fault fault) {
  // A fault for zero requests is never stored.
  if (fault.times == 0) return;
  if (method.empty()) method.push_back('*');
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(name), std::move(method), fault});
}

std::optional<Fault> FaultTable::take(std::string_view name, std::string_view method) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((it->name != name && it->name != "*") || (it->method != "*" && it->method != method))
      continue;
    Fault fault = it->fault;
    // A count of -1 is never decremented; a count that reaches zero removes the entry, since
    // std::next(it).base() is the element it points at.
    if (it->fault.times > 0 && --it->fault.times == 0) entries_.erase(std::next(it).base());
    return fault;
  }
  return std::nullopt;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace orvanta::testing
