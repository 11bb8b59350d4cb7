#include "download/fragment_buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/wiped.h"

namespace orvanta {
namespace {

constexpr std::size_t kGranule = 64u << 10;

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

std::size_t fragment_capacity(std::size_t size) {
  return std::max<std::size_t>(kGranule, (size + kGranule - 1) / kGranule * kGranule);
}

FragmentBuffer FragmentBuffer::allocate(std::size_t capacity) {
  FragmentBuffer buffer;
  if (capacity == 0) return buffer;
  const std::size_t page = page_size();
  const std::size_t length = (capacity + page - 1) / page * page;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return buffer;
  // Huge pages where the system allows them, and faulted in now in one call rather than page
  // by page as the bytes arrive (touched page by page where the kernel cannot).
  (void)::madvise(p, length, MADV_HUGEPAGE);
  bool populated = false;
#ifdef MADV_POPULATE_WRITE
  populated = ::madvise(p, length, MADV_POPULATE_WRITE) == 0;
#endif
  if (!populated) {
    auto* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t at = 0; at < length; at += page) bytes[at] = 0;
  }
  buffer.data_ = static_cast<unsigned char*>(p);
  buffer.capacity_ = length;
  return buffer;
}

FragmentBuffer::FragmentBuffer(FragmentBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      dirty_(std::exchange(other.dirty_, 0)) {}

FragmentBuffer& FragmentBuffer::operator=(FragmentBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    dirty_ = std::exchange(other.dirty_, 0);
  }
  return *this;
}

FragmentBuffer::~FragmentBuffer() {
  release();
}

void FragmentBuffer::release() noexcept {
  if (data_ == nullptr) return;
  wipe();
  ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

std::span<unsigned char> FragmentBuffer::room() {
  dirty_ = capacity_;  // the transport may fill any of it
  return {data_ + size_, capacity_ - size_};
}

void FragmentBuffer::resize(std::size_t size) {
  size_ = std::min(size, capacity_);
  dirty_ = std::max(dirty_, size_);
}

void FragmentBuffer::append(std::span<const unsigned char> bytes) {
  const std::size_t n = std::min(bytes.size(), capacity_ - size_);
  if (n > 0) std::memcpy(data_ + size_, bytes.data(), n);
  resize(size_ + n);
}

void FragmentBuffer::wipe() noexcept {
  secure_zero(data_, dirty_);
  dirty_ = 0;
  size_ = 0;
}

FragmentBuffer FragmentBuffers::take(std::size_t capacity) {
  std::vector<FragmentBuffer> dropped;  // unmapped outside the lock
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= capacity && (best == kept_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != kept_.end()) {
      FragmentBuffer buffer = std::move(*best);
      kept_.erase(best);
      return buffer;
    }
    // Smaller blocks are an earlier job's: they go before new memory is taken.
    dropped.swap(kept_);
  }
  dropped.clear();
  return FragmentBuffer::allocate(capacity);
}

void FragmentBuffers::give_back(FragmentBuffer buffer) {
  if (buffer.capacity() == 0) return;
  buffer.wipe();
  std::vector<FragmentBuffer> dropped;  // unmapped outside the lock
  std::lock_guard lock(mutex_);
  ++generation_;
  const auto fits = [&] {
    std::size_t bytes = buffer.capacity();
    for (const auto& b : kept_) bytes += b.capacity();
    return kept_.size() < kKeepCount && bytes <= kKeepBytes;
  };
  // Blocks of another size than this one belong to an earlier job: they make way first.
  for (auto it = kept_.begin(); !fits() && it != kept_.end();) {
    if (it->capacity() != buffer.capacity()) {
      dropped.push_back(std::move(*it));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  if (fits()) {
    kept_.push_back(std::move(buffer));
  } else {
    dropped.push_back(std::move(buffer));
  }
}

void FragmentBuffers::release() {
  std::vector<FragmentBuffer> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(kept_);
}

std::uint64_t FragmentBuffers::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void FragmentBuffers::release_if_unused_since(std::uint64_t generation) {
  std::vector<FragmentBuffer> dropped;
  std::lock_guard lock(mutex_);
  if (generation == generation_) dropped.swap(kept_);
}

std::size_t FragmentBuffers::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::size_t FragmentBuffers::kept_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& b : kept_) bytes += b.capacity();
  return bytes;
}

}  // namespace orvanta
