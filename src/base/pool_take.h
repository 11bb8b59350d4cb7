// Taking a buffer from a BufferPool off the io threads: mapping and faulting in a fresh large
// buffer takes tens of milliseconds, which would hold up every task of an io thread. A fresh
// one is faulted in by up to four threads of the blocking pool at once: on huge pages a few
// threads do it several times as fast as one, for no more CPU.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "base/buffer_pool.h"
#include "base/runtime.h"

namespace orvanta {

// pool.take(n), faulted in, on the blocking pool. Throws std::bad_alloc as take() does.
boost::asio::awaitable<BufferPool::Lease> take_off_io_threads(Runtime& runtime, BufferPool& pool,
                                                              std::size_t n);

}  // namespace orvanta
