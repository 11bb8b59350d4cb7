// Large byte buffers kept for reuse, so that a stream of fragments or chunks does not map,
// fault in and free fresh memory for every piece: the encrypted upload's fragment buffers (the
// plaintext is read into one and sealed in place, and the HTTP client sends it from there), the
// plain upload's chunk buffers, and the download's fragment blocks (fetched into, opened in
// and written from).
//
// Each buffer is an anonymous mapping of its own, not the allocator's: glibc keeps freed blocks
// of this size in its arenas, so a process streaming 8 MiB pieces through malloc keeps growing.
// Every mapping is faulted in when it is made. A pool made with `wipe` zeroes the bytes a user
// was handed when the buffer comes back, once per use, before it is kept or unmapped. A buffer
// handed out is not zero-filled: it holds zeros (fresh, or wiped) or the bytes of its last user
// in a pool that does not wipe.
//
// What stays free is bounded by keep_bytes and keep_count, and by idle_keep_bytes once no
// buffer is in use: the encrypted upload and the download keep all they may then, for the next
// fragment, chunk, file or job. The owner lets the free ones go back to
// the system with release_when_idle once the pool has not been used for a while.
//
// Threads: any; a Lease may be dropped on any thread, also after its pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace orvanta {

// One anonymous private mapping, unmapped when dropped. Move-only.
class Mapping {
 public:
  Mapping() = default;
  // n bytes (a whole number of pages), faulted in at once unless the caller will (on huge
  // pages where the system allows them, when asked); empty when the system refuses.
  static Mapping make(std::size_t n, bool huge_pages = false, bool fault = true);
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  Mapping(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Faults in the whole pages of bytes, which nobody may be using yet: a fresh buffer's first
// touch, done here at once, in one call where the kernel can.
void fault_in(std::span<unsigned char> bytes);

class BufferPool {
 public:
  struct Options {
    // Free buffers are kept while all of the pool's buffers (in use and free) together map
    // at most this many bytes; a taker that would go past it first unmaps free ones.
    std::size_t keep_bytes = 0;
    // Once no buffer is in use, free ones beyond this many bytes are unmapped.
    std::size_t idle_keep_bytes = 0;
    bool wipe = false;
    // At most this many free buffers are kept.
    std::size_t keep_count = std::numeric_limits<std::size_t>::max();
    // A free buffer serves a taker of n bytes when it maps at most 2n (for takers whose sizes
    // vary, like a plan's fragments and its shorter last one); else at most n plus an eighth
    // of n or 64 KiB, whichever is more.
    bool loose_fit = false;
    bool huge_pages = false;
  };

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Exactly the n bytes asked for.
    std::span<unsigned char> bytes() const { return {mapping_.data(), size_}; }
    std::span<char> chars() const { return {reinterpret_cast<char*>(mapping_.data()), size_}; }
    std::size_t size() const { return size_; }
    // A new mapping that take() left unfaulted.
    bool fresh() const { return fresh_; }
    // Hands the buffer back now.
    void release() noexcept;

   private:
    friend class BufferPool;
    struct Shared;
    Lease(std::shared_ptr<Shared> pool, Mapping mapping, std::size_t size, bool fresh)
        : pool_(std::move(pool)), mapping_(std::move(mapping)), size_(size), fresh_(fresh) {}
    std::shared_ptr<Shared> pool_;
    Mapping mapping_;
    std::size_t size_ = 0;
    bool fresh_ = false;
  };

  // Who faults in a buffer that take() has to map afresh.
  enum class Faulting { now, by_caller };

  explicit BufferPool(Options options);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of n bytes: the smallest free one that fits (without wasting much), else a new
  // mapping, for which free ones go first (largest first) while the pool would map more than
  // keep_bytes. A buffer coming back past keep_bytes or keep_count first makes free ones of
  // other sizes go; it is unmapped itself when that is not enough.
  // Throws std::bad_alloc when the system has no memory for it. With Faulting::by_caller a new
  // mapping comes back unfaulted and fresh(): the caller faults it in (fault_in), in parts on
  // several threads if it likes, before it writes to it.
  Lease take(std::size_t n, Faulting faulting = Faulting::now);

  std::size_t mapped_bytes() const;  // in use and free
  std::size_t free_buffers() const;
  std::size_t free_bytes() const;

  // Unmaps every free buffer.
  void release();
  // Unmaps the free buffers that could not serve a taker of n bytes: a job of other sizes
  // lets an earlier job's go at its start rather than keeping them beside its own.
  void release_unfit(std::size_t n);
  // Counts every take and every return: the pool's use since a reading.
  std::uint64_t generation() const;
  // Unmaps every free buffer unless the pool was used since generation was read (an idle
  // pool gives its memory back to the system).
  void release_if_unused_since(std::uint64_t generation);
  // Unmaps every free buffer once the pool has gone `idle` without a take or a return, waiting
  // on the executor's own timer and again from each use it finds. One wait at a time: a call
  // while one runs does nothing. The wait does not keep the pool; nothing waits for it.
  void release_when_idle(const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds idle);

 private:
  struct IdleWait;
  std::shared_ptr<Lease::Shared> shared_;
};

}  // namespace orvanta
