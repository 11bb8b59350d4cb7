/*
 * Starts io_threads threads that each run the io_context, which the work guard keeps from
 * returning; stop() drops the guard, stops and joins them, then the blocking pool.
 */
#include "base/runtime.h"

namespace orvanta {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace orvanta
