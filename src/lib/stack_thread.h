// Runs a function on a new thread with a stack of a given size and waits for it. Start-up
// builds the application configuration this way, on an 8 MiB stack.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace orvanta {

inline constexpr std::size_t kConfigStackBytes = 8u << 20;

// An error when the thread cannot be started ("unable to create thread with 8MiB stack") or
// when f fails or throws.
Status run_on_stack(std::size_t stack_bytes, const std::function<Status()>& f);

}  // namespace orvanta
