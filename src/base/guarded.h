// The one error boundary. Wherever no exception may pass (a GTK, WebKit or curl callback, a
// thread's body or its commands, a task posted to the main thread, an observer), the work runs
// inside guarded: an exception stops there, is logged at error level as "{name} failed: {what}"
// (or "{name} failed"), and the caller gets the fallback. Any thread.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.h"

namespace orvanta {

namespace detail {
// Logs the exception in flight; never throws.
void log_escaped(std::string_view name, log::Target target) noexcept;
}  // namespace detail

// fn's result, or fallback when fn threw.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) R
    guarded(std::string_view name, F&& fn, R fallback, log::Target target = log::Target::root)
noexcept {
  try {
    return fn();
  } catch (...) {
    detail::log_escaped(name, target);
  }
  return fallback;
}

// Runs fn; false when it threw.
template <class F>
requires std::is_void_v<std::invoke_result_t<F&>>
bool guarded(std::string_view name, F&& fn, log::Target target = log::Target::root) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    detail::log_escaped(name, target);
  }
  return false;
}

}  // namespace orvanta
