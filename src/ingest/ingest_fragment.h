// One task per cut fragment: seals it once under the plan's key with a fresh random nonce and
// its associated data, slice by slice as its PUT takes them, and PUTs the sealed bytes to the
// fragment's presigned URL, retrying with growing, jittered delays and renewing the job's links
// once when storage refuses them. It reports only into the job: nonce, `stored`, `uploaded`,
// `error`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer_pool.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/semaphore.h"
#include "base/wiped.h"
#include "ingest/ingest.h"

namespace orvanta {

// Bytes of the sealed fragment handed to the HTTP client at a time, and counted in `uploaded`.
inline constexpr std::size_t kBodySlice = 262'144;

// A fragment's plaintext while the disk reader is still writing it into the fragment's buffer:
// the fragment's PUT starts at once and sends each slice as soon as it is in, so that the sends
// do not wait for a whole fragment's read. One reader; the task waits on any executor.
class FragmentFill {
 public:
  enum class State { filling, complete, abandoned };

  // Bytes [0, n) are in (n only grows).
  void advance(std::size_t n);
  // Every byte is in and the source still is what was read: the fragment may be finished.
  void complete();
  // The read failed or stopped: the PUT ends without the rest. Nothing after complete().
  void abandon();

  State state() const { return state_.load(); }
  std::size_t filled() const { return filled_.load(); }
  // Returns after the next advance, complete or abandon (or at once when one came since the
  // last return).
  boost::asio::awaitable<void> changed();

 private:
  void wake();
  std::atomic<std::size_t> filled_{0};
  std::atomic<State> state_{State::filling};
  Channel<bool> wake_{1};
};

// Starts the fragment task for fragment index of job; the permits go back when it ends. The
// buffer starts with the fragment's plaintext followed by room for the tag (a buffer of at
// least the fragment's length + kTagBytes from Ingest::fragment_buffers); those bytes are sealed in
// place, slice by slice as the PUT takes them, and sent from there by every attempt. Without a
// fill the whole plaintext is in the buffer already. The returned receiver ends (without a value
// when stopped) when the task has ended.
ResultReceiver<bool> spawn_fragment_task(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                         std::size_t index,
                                         std::shared_ptr<BufferPool::Lease> buffer, Permits permits,
                                         std::shared_ptr<FragmentFill> fill = nullptr);

// Renews the job's upload links (shared by the job's tasks: a renewal less than 60 s old is
// reused). The failure text is for the job's error.
boost::asio::awaitable<Status> renew_links(const IngestContext& ctx, IngestJob& job);

}  // namespace orvanta
