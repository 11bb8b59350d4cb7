// The memory that fragments are fetched into, opened in and written from: page-aligned blocks
// mapped and faulted in once, then kept by a pool for the next fragments and the next jobs, so a
// download does not pay a page fault and the kernel's clearing for every page it touches. A
// block holds sealed bytes and then plaintext, so it is wiped whenever it changes hands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace orvanta {

// One block of anonymous memory (an RAII holder of the mapping): its size() leading bytes are
// the contents, the rest is room. Move-only; wiped and unmapped when it goes.
class FragmentBuffer {
 public:
  FragmentBuffer() = default;
  // A block of at least capacity bytes (whole pages), faulted in now; empty when the system
  // refuses the memory or capacity is 0.
  static FragmentBuffer allocate(std::size_t capacity);
  FragmentBuffer(FragmentBuffer&& other) noexcept;
  FragmentBuffer& operator=(FragmentBuffer&& other) noexcept;
  FragmentBuffer(const FragmentBuffer&) = delete;
  FragmentBuffer& operator=(const FragmentBuffer&) = delete;
  ~FragmentBuffer();

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<unsigned char> contents() { return {data_, size_}; }
  // The room after the contents; whatever is put there counts as written to until wiped.
  std::span<unsigned char> room();
  // Grows or shrinks the contents within the capacity (bytes put in the room join them).
  void resize(std::size_t size);
  // Appends bytes; the capacity must hold them.
  void append(std::span<const unsigned char> bytes);
  // Clears every byte written since the last wipe and empties the contents.
  void wipe() noexcept;

 private:
  void release() noexcept;
  unsigned char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t dirty_ = 0;  // bytes from the start that may hold something
};

// Blocks kept for reuse, shared by every download of the process. Thread-safe.
class FragmentBuffers {
 public:
  // At most 16 blocks (the most fetches a job runs at once) and about the fetch budget.
  static constexpr std::size_t kKeepCount = 16;
  static constexpr std::size_t kKeepBytes = 272u << 20;

  // The smallest kept block of at least capacity bytes, else a new one (empty when refused).
  FragmentBuffer take(std::size_t capacity);
  // Wipes the block and keeps it while the pool is within its bounds; blocks of another size
  // than the newest make way first.
  void give_back(FragmentBuffer buffer);
  // Frees every kept block.
  void release();
  // Counts every take and give-back: the pool's use since a reading.
  std::uint64_t generation() const;
  // Frees every kept block unless the pool was used since generation was read (an idle pool
  // gives its memory back to the system).
  void release_if_unused_since(std::uint64_t generation);
  std::size_t kept() const;
  std::size_t kept_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FragmentBuffer> kept_;  // oldest first
  std::uint64_t generation_ = 0;
};

// The capacity a fragment of about size bytes is fetched into: size rounded up to 64 KiB, so
// fragments a little apart in size share blocks.
std::size_t fragment_capacity(std::size_t size);

}  // namespace orvanta
