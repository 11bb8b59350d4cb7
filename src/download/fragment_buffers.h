// The memory that fragments are fetched into, opened in and written from: page-aligned blocks
// of the download's BufferPool, mapped and faulted in once and kept for the next fragments and
// the next jobs, so a download does not pay a page fault and the kernel's clearing for every
// page it touches. A block holds sealed bytes and then plaintext; the pool wipes it whenever it
// comes back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/buffer_pool.h"
#include "base/runtime.h"

namespace orvanta {

// The download's pool, shared by every download of the process: at most 16 free blocks (the
// most fetches a job runs at once) and about the fetch budget in all; a block serves fragments
// down to half its size; free blocks stay when no download runs (their owner lets them go
// once none was used for a while).
inline constexpr std::size_t kFragmentKeepCount = 16;
inline constexpr std::size_t kFragmentKeepBytes = 272u << 20;
std::shared_ptr<BufferPool> make_fragment_pool();

// One block of the pool: its size() leading bytes are the contents, the rest is room.
// Move-only; it goes back to its pool, wiped, when it goes.
class FragmentBuffer {
 public:
  FragmentBuffer() = default;
  // A block of capacity bytes; empty when the system refuses the memory or capacity is 0.
  static FragmentBuffer take(BufferPool& pool, std::size_t capacity);
  // The same, taken and (when fresh) faulted in off the io threads.
  static boost::asio::awaitable<FragmentBuffer> take_off_io_threads(Runtime& runtime,
                                                                    BufferPool& pool,
                                                                    std::size_t capacity);
  FragmentBuffer(FragmentBuffer&& other) noexcept
      : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
  FragmentBuffer& operator=(FragmentBuffer&& other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  unsigned char* data() { return block_.bytes().data(); }
  const unsigned char* data() const { return block_.bytes().data(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return block_.size(); }
  std::span<unsigned char> contents() { return block_.bytes().first(size_); }
  // The room after the contents.
  std::span<unsigned char> room() { return block_.bytes().subspan(size_); }
  // Grows or shrinks the contents within the capacity (bytes put in the room join them).
  void resize(std::size_t size);
  // Appends bytes; the capacity must hold them.
  void append(std::span<const unsigned char> bytes);
  // Hands the block back to its pool now.
  void release() noexcept;

 private:
  explicit FragmentBuffer(BufferPool::Lease block) : block_(std::move(block)) {}
  BufferPool::Lease block_;
  std::size_t size_ = 0;
};

// The capacity a fragment of about size bytes is fetched into: size rounded up to 64 KiB, so
// fragments a little apart in size share blocks.
std::size_t fragment_capacity(std::size_t size);

}  // namespace orvanta
