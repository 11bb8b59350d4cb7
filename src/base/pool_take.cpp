/*
 * Takes a lease on the blocking pool and, when its memory is fresh, faults it in as pieces of
 * whole 2 MiB units. All pieces but the first are posted to the blocking pool, the first is
 * faulted through run_blocking, and then each posted piece's receiver is awaited before the lease
 * is handed back.
 */
#include "base/pool_take.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "base/result_slot.h"

namespace orvanta {
namespace {

constexpr std::size_t kFaultPart = 2u << 20;  // a huge page
constexpr std::size_t kFaultParts = 4;

}  // namespace

boost::asio::awaitable<BufferPool::Lease> take_off_io_threads(Runtime& runtime, BufferPool& pool,
                                                              std::size_t n) {
  auto take = [&pool, n] {
    return std::make_shared<BufferPool::Lease>(pool.take(n, BufferPool::Faulting::by_caller));
  };
  // Shared with the parts faulted elsewhere, which each keep the buffer until they are done.
  std::shared_ptr<BufferPool::Lease> buffer = co_await run_blocking(runtime, take);
  if (buffer->fresh()) {
    const std::span<unsigned char> bytes = buffer->bytes();
    const std::size_t parts = std::clamp<std::size_t>(bytes.size() / kFaultPart, 1, kFaultParts);
    // The part size rounds up to a 2 MiB multiple, so there may be fewer pieces than parts: 10 MiB
    // gives parts 4, part 4 MiB, and pieces of 4, 4 and 2 MiB; 1 MiB gives one piece.
    const std::size_t part = (bytes.size() / parts + kFaultPart - 1) / kFaultPart * kFaultPart;
    std::vector<ResultReceiver<bool>> others;
    for (std::size_t at = part; at < bytes.size(); at += part) {
      auto [sender, receiver] = make_result_slot<bool>();
      boost::asio::post(runtime.blocking(),
                        [buffer, piece = bytes.subspan(at, std::min(part, bytes.size() - at)),
                         sender = std::move(sender)]() mutable {
                          fault_in(piece);
                          sender.send(true);
                        });
      others.push_back(std::move(receiver));
    }
    auto first = [buffer, piece = bytes.first(std::min(part, bytes.size()))] {
      fault_in(piece);
      return true;
    };
    co_await run_blocking(runtime, first);
    for (ResultReceiver<bool>& other : others) co_await other.receive();
  }
  co_return std::move(*buffer);
}

}  // namespace orvanta
