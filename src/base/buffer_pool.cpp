#include "base/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/wiped.h"

namespace orvanta {
namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t whole_pages(std::size_t n) {
  const std::size_t page = page_size();
  return (n + page - 1) / page * page;
}

// A free buffer this much larger than asked for still serves: fragments of one plan differ
// only in the last one, and a little slack keeps near sizes from each mapping their own.
std::size_t slack(std::size_t n) {
  return std::max<std::size_t>(n / 8, 64 << 10);
}

}  // namespace

Mapping Mapping::make(std::size_t n) {
  if (n == 0) return {};
  // Faulted in now, in one go, rather than page by page on the first write.
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                 -1, 0);
  if (p == MAP_FAILED) return {};
  return Mapping(static_cast<unsigned char*>(p), n);
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Mapping old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) munmap(data_, size_);
}

struct BufferPool::Lease::Shared {
  explicit Shared(Options options) : options(options) {}

  // Takes a free buffer of at least n bytes that fits, or makes room for a new one and says
  // so with an empty mapping.
  Mapping take_free(std::size_t n, std::vector<Mapping>& unmap) {
    std::lock_guard lock(mutex);
    ++in_use;
    const auto fit = free.lower_bound(n);
    if (fit != free.end() && fit->first <= n + slack(n)) {
      Mapping m = std::move(fit->second);
      free.erase(fit);
      return m;
    }
    // A new mapping: the free ones that would take the pool past its size go first.
    while (!free.empty() && mapped + n > options.keep_bytes) {
      const auto largest = std::prev(free.end());
      mapped -= largest->first;
      unmap.push_back(std::move(largest->second));
      free.erase(largest);
    }
    mapped += n;
    return {};
  }

  void put_back(Mapping m, std::size_t used) noexcept {
    if (options.wipe) secure_zero(m.data(), used);
    std::vector<Mapping> unmap;  // after the lock
    std::lock_guard lock(mutex);
    --in_use;
    const std::size_t size = m.size();
    if (mapped <= options.keep_bytes) {
      try {
        free.emplace(size, std::move(m));
      } catch (...) {
        mapped -= size;  // m is unmapped below
      }
    } else {
      mapped -= size;
    }
    if (in_use == 0) {
      while (!free.empty() && mapped > options.idle_keep_bytes) {
        const auto largest = std::prev(free.end());
        mapped -= largest->first;
        try {
          unmap.push_back(std::move(largest->second));
        } catch (...) {
        }
        free.erase(largest);
      }
    }
    // The mutex goes before the mappings: declared later, destroyed first.
  }

  void forget(std::size_t n) {
    std::lock_guard lock(mutex);
    --in_use;
    mapped -= n;
  }

  const Options options;
  mutable std::mutex mutex;
  std::multimap<std::size_t, Mapping> free;
  std::size_t mapped = 0;
  std::size_t in_use = 0;
};

BufferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      mapping_(std::move(other.mapping_)),
      size_(std::exchange(other.size_, 0)) {}

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    mapping_ = std::move(other.mapping_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BufferPool::Lease::~Lease() {
  release();
}

void BufferPool::Lease::release() noexcept {
  if (pool_ && mapping_) pool_->put_back(std::move(mapping_), size_);
  pool_.reset();
  size_ = 0;
}

BufferPool::BufferPool(Options options) : shared_(std::make_shared<Lease::Shared>(options)) {}

BufferPool::~BufferPool() = default;

BufferPool::Lease BufferPool::take(std::size_t n) {
  if (n == 0) return {};
  const std::size_t size = whole_pages(n);
  std::vector<Mapping> unmap;
  Mapping m = shared_->take_free(size, unmap);
  unmap.clear();
  if (!m) {
    m = Mapping::make(size);
    if (!m) {
      shared_->forget(size);
      throw std::bad_alloc();
    }
  }
  return Lease(shared_, std::move(m), n);
}

std::size_t BufferPool::mapped_bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mapped;
}

std::size_t BufferPool::free_buffers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->free.size();
}

}  // namespace orvanta
