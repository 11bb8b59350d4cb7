// Encrypted uploads with server-issued plans: the job table and the fragment budget.
#pragma once

#include <cstddef>

namespace orvanta {

class Ingest {
 public:
  static constexpr std::size_t kFragmentBudget = 256;
};

}  // namespace orvanta
