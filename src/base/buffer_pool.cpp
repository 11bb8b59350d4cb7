#include "base/buffer_pool.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// The most a free buffer may map to serve a taker of n bytes. The tight rule: fragments of one
// plan differ only in the last one, and a little slack keeps near sizes from each mapping their
// own. The loose one lets a plan's shorter fragments into its blocks, and refuses blocks of an
// earlier plan of far larger fragments, which would waste most of themselves.
std::size_t fit_limit(std::size_t n, bool loose) {
  if (loose) return 2 * n;
  return n + std::max<std::size_t>(n / 8, 64 << 10);
}

}  // namespace

Mapping Mapping::make(std::size_t n, bool huge_pages, bool fault) {
  if (n == 0) return {};
  // Faulted in now, in one go, rather than page by page on the first write.
  if (!huge_pages) {
    const int populate = fault ? MAP_POPULATE : 0;
    void* p =
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (p == MAP_FAILED) return {};
    return Mapping(static_cast<unsigned char*>(p), n);
  }
  // Huge pages must be asked for before the first fault, so the faulting comes after.
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  (void)madvise(p, n, MADV_HUGEPAGE);  // a hint: small pages serve as well
  Mapping m(static_cast<unsigned char*>(p), n);
  if (fault) fault_in({m.data(), m.size()});
  return m;
}

void fault_in(std::span<unsigned char> bytes) {
  // Whole pages only: a page that starts before the span may be in use.
  const std::size_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes.size()) / page * page;
  if (end <= first) return;
  void* at = reinterpret_cast<void*>(first);
  bool populated = false;
#ifdef MADV_POPULATE_WRITE
  populated = madvise(at, end - first, MADV_POPULATE_WRITE) == 0;
#endif
  // Page by page where the kernel cannot do it in one call.
  if (!populated) {
    auto* p = static_cast<volatile unsigned char*>(at);
    for (std::size_t off = 0; off < end - first; off += page) p[off] = 0;
  }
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
    ++generation;
    ++in_use;
    const auto fit = free.lower_bound(n);
    if (fit != free.end() && fit->first <= fit_limit(n, options.loose_fit)) {
      Mapping m = std::move(fit->second);
      free.erase(fit);
      return m;
    }
    // A new mapping: the free ones that would take the pool past its size go first.
    while (!free.empty() && mapped + n > options.keep_bytes) {
      unmap.push_back(drop(std::prev(free.end())));
    }
    mapped += n;
    return {};
  }

  void put_back(Mapping m, std::size_t used) noexcept {
    if (options.wipe) secure_zero(m.data(), used);
    std::vector<Mapping> unmap;  // after the lock
    std::lock_guard lock(mutex);
    ++generation;
    --in_use;
    const std::size_t size = m.size();
    const auto room = [&] {
      return mapped <= options.keep_bytes && free.size() < options.keep_count;
    };
    // Free buffers of another size are an earlier job's: they make way first, largest first.
    for (auto it = free.end(); !room() && it != free.begin();) {
      --it;
      if (it->first == size) continue;
      const auto other = it++;  // `it` stays valid: the next step goes to the one before
      try {
        unmap.push_back(drop(other));
      } catch (...) {
        break;  // m goes instead
      }
    }
    if (room()) {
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
        try {
          unmap.push_back(drop(std::prev(free.end())));
        } catch (...) {
          break;
        }
      }
    }
    // The mutex goes before the mappings: declared later, destroyed first.
  }

  // Takes a free buffer out of the pool's count, for the caller to unmap. Mutex held.
  Mapping drop(std::multimap<std::size_t, Mapping>::iterator at) {
    mapped -= at->first;
    Mapping m = std::move(at->second);
    free.erase(at);
    return m;
  }

  // Every free buffer, for the caller to unmap. Mutex held.
  std::multimap<std::size_t, Mapping> drop_all() {
    for (const auto& [size, m] : free) mapped -= size;
    return std::exchange(free, {});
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
  std::uint64_t generation = 0;
  bool idle_wait = false;  // a release_when_idle wait is running
};

BufferPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      mapping_(std::move(other.mapping_)),
      size_(std::exchange(other.size_, 0)),
      fresh_(std::exchange(other.fresh_, false)) {}

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    mapping_ = std::move(other.mapping_);
    size_ = std::exchange(other.size_, 0);
    fresh_ = std::exchange(other.fresh_, false);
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

BufferPool::Lease BufferPool::take(std::size_t n, Faulting faulting) {
  if (n == 0) return {};
  const std::size_t size = whole_pages(n);
  std::vector<Mapping> unmap;
  Mapping m = shared_->take_free(size, unmap);
  unmap.clear();
  bool fresh = false;
  if (!m) {
    fresh = faulting == Faulting::by_caller;
    m = Mapping::make(size, shared_->options.huge_pages, !fresh);
    if (!m) {
      shared_->forget(size);
      throw std::bad_alloc();
    }
  }
  return Lease(shared_, std::move(m), n, fresh);
}

std::size_t BufferPool::mapped_bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mapped;
}

std::size_t BufferPool::free_buffers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->free.size();
}

std::size_t BufferPool::free_bytes() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t bytes = 0;
  for (const auto& [size, m] : shared_->free) bytes += size;
  return bytes;
}

void BufferPool::release() {
  std::multimap<std::size_t, Mapping> unmap;  // after the lock
  std::lock_guard lock(shared_->mutex);
  unmap = shared_->drop_all();
}

void BufferPool::release_unfit(std::size_t n) {
  const std::size_t size = whole_pages(n);
  const std::size_t most = fit_limit(size, shared_->options.loose_fit);
  std::vector<Mapping> unmap;  // after the lock
  std::lock_guard lock(shared_->mutex);
  auto& free = shared_->free;
  unmap.reserve(free.size());
  for (auto it = free.begin(); it != free.end();) {
    const auto at = it++;
    if (at->first < size || at->first > most) unmap.push_back(shared_->drop(at));
  }
}

std::uint64_t BufferPool::generation() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->generation;
}

void BufferPool::release_if_unused_since(std::uint64_t generation) {
  std::multimap<std::size_t, Mapping> unmap;  // after the lock
  std::lock_guard lock(shared_->mutex);
  if (generation == shared_->generation) unmap = shared_->drop_all();
}

}  // namespace orvanta

namespace orvanta {

// One wait of release_when_idle: re-armed from each use it finds. Whoever drops the last copy
// (the wait ending, or its executor dropping the handler unrun) ends the pool's turn.
struct BufferPool::IdleWait {
  IdleWait(std::weak_ptr<Lease::Shared> pool, const boost::asio::any_io_executor& executor,
           std::chrono::milliseconds idle, std::uint64_t seen)
      : pool(std::move(pool)), timer(executor), idle(idle), seen(seen) {}
  ~IdleWait() {
    if (const auto p = pool.lock()) {
      std::lock_guard lock(p->mutex);
      p->idle_wait = false;
    }
  }

  static void arm(std::shared_ptr<IdleWait> wait) {
    IdleWait& w = *wait;
    w.timer.expires_after(w.idle);
    w.timer.async_wait([wait = std::move(wait)](const boost::system::error_code& error) mutable {
      if (!error) look(std::move(wait));
    });
  }

  static void look(std::shared_ptr<IdleWait> wait) {
    const auto p = wait->pool.lock();
    if (!p) return;
    std::multimap<std::size_t, Mapping> unmap;  // after the lock
    std::lock_guard lock(p->mutex);
    if (p->generation != wait->seen) {
      wait->seen = p->generation;  // used since: wait again from here
      arm(std::move(wait));
      return;
    }
    unmap = p->drop_all();
    // In the same hold as the release, so that a use after it arms a wait of its own.
    p->idle_wait = false;
    wait->pool.reset();
  }

  std::weak_ptr<Lease::Shared> pool;
  boost::asio::steady_timer timer;
  const std::chrono::milliseconds idle;
  std::uint64_t seen;
};

void BufferPool::release_when_idle(const boost::asio::any_io_executor& executor,
                                   std::chrono::milliseconds idle) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (std::exchange(shared_->idle_wait, true)) return;
    seen = shared_->generation;
  }
  IdleWait::arm(std::make_shared<IdleWait>(shared_, executor, idle, seen));
}

}  // namespace orvanta
