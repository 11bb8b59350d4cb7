/*
 * Sizes fragment blocks and hands them out from the shared BufferPool, turning an allocation
 * failure into an empty buffer instead of an exception. A FragmentBuffer tracks how many leading
 * bytes of its block are contents, and resize and append clamp that count to the capacity.
 */
#include "download/fragment_buffers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/pool_take.h"

namespace orvanta {
namespace {

constexpr std::size_t kGranule = 64u << 10;

}  // namespace

std::size_t fragment_capacity(std::size_t size) {
  // Rounds up to a multiple of 64 KiB, with a floor of one granule: 0 gives 65536, 65537 gives
  // 131072, and 131072 stays 131072.
  return std::max<std::size_t>(kGranule, (size + kGranule - 1) / kGranule * kGranule);
}

std::shared_ptr<BufferPool> make_fragment_pool() {
  return std::make_shared<BufferPool>(BufferPool::Options{
      .keep_bytes = kFragmentKeepBytes,
      .idle_keep_bytes = std::numeric_limits<std::size_t>::max(),
      .wipe = true,
      .keep_count = kFragmentKeepCount,
      .loose_fit = true,
      .huge_pages = true,
  });
}

FragmentBuffer FragmentBuffer::take(BufferPool& pool, std::size_t capacity) {
  try {
    return FragmentBuffer(pool.take(capacity));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

boost::asio::awaitable<FragmentBuffer> FragmentBuffer::take_off_io_threads(Runtime& runtime,
                                                                           BufferPool& pool,
                                                                           std::size_t capacity) {
  try {
    co_return FragmentBuffer(co_await orvanta::take_off_io_threads(runtime, pool, capacity));
  } catch (const std::bad_alloc&) {
    co_return FragmentBuffer();
  }
}

void FragmentBuffer::resize(std::size_t size) {
  size_ = std::min(size, capacity());
}

void FragmentBuffer::append(std::span<const unsigned char> bytes) {
  // Bytes past the room are dropped rather than written, so the block is never overrun.
  const std::size_t n = std::min(bytes.size(), capacity() - size_);
  if (n > 0) std::memcpy(data() + size_, bytes.data(), n);
  resize(size_ + n);
}

void FragmentBuffer::release() noexcept {
  block_.release();
  size_ = 0;
}

}  // namespace orvanta
