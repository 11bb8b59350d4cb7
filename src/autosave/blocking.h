// The autosave steps' file and session work, run on the run time's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>

#include "autosave/autosave.h"
#include "base/runtime.h"

namespace orvanta {

// run_blocking on the pool of the autosave's run time; work must be a named function object.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> autosave_blocking(AutoSave& autosave, F work) {
  co_return co_await run_blocking(*autosave.ingest().runtime, work);
}

}  // namespace orvanta
