#include "download/fragment_fetch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <utility>
#include <variant>

#include "base/backoff.h"
#include "base/ids.h"
#include "base/log.h"
#include "http/object_storage.h"
#include "base/runtime.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;

constexpr unsigned kLastAttempt = 3;  // attempts 0 to 3: four in all
// Before each retry: 400 ms doubling up to 8 s, and up to 299 ms more.
constexpr Backoff kFetchBackoff{std::chrono::milliseconds(400), std::chrono::milliseconds(8000)};
constexpr std::chrono::milliseconds kFetchJitter{299};
// Fragments ready to be written one after the other are hashed and written together, up to
// this much: fewer system calls and pool hand-overs for small fragments.
constexpr std::size_t kWriteBatch = 16u << 20;
// The staging file is flushed to the disk in the background each time this much more has been
// written: the sync before the hand-over is then left with the last bytes only.
constexpr std::uint64_t kFlushEvery = 64u << 20;

// What one fetch ends with: the plaintext, or the failure that ends the in-app path when its
// turn to be written comes.
using Opened = std::variant<FragmentBuffer, std::string>;

// A doorbell: it says that some fetch has ended, not which. What ended is read from the
// pipeline's state, because a receive that is cancelled as a value arrives drops the value.
using Doorbell = asio::experimental::channel<void(boost::system::error_code)>;

// Shared by the pipeline and its fetches; the pipeline waits for every fetch's end.
struct Pipeline {
  Pipeline(FragmentFetchInput in, const asio::any_io_executor& strand)
      : in(std::move(in)), signals(this->in.plan.fragments.size()), doorbell(strand, 1) {
    results.reserve(signals.size());
    for (auto& s : signals) {
      s = std::make_unique<asio::cancellation_signal>();
      results.emplace_back(std::in_place_type<std::string>, "fetch stopped");
    }
  }
  FragmentFetchInput in;
  std::vector<Opened> results;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  // Positions of fetches that have ended, in the order they ended, not yet taken by the
  // pipeline. Fetches and pipeline run on one strand, so this needs no lock.
  std::vector<std::size_t> ended;
  Doorbell doorbell;
  // Fragments are fetched into blocks of this pool and go back to it once written (or
  // dropped), wiped: reused by the next fetches and the next jobs.
  std::shared_ptr<BufferPool> pool;
  std::size_t capacity = 0;  // what a fragment of the plan's average size is fetched into
  // A flush of the staging file on the blocking pool, and the first failure of one.
  bool flushing = false;
  std::optional<std::string> flush_failure;
};

// Makes room for at least needed bytes, keeping the contents (a block of about twice the size,
// so a body of unknown length grows in few steps). False when the memory is refused.
bool reserve(BufferPool& pool, FragmentBuffer& buffer, std::size_t needed) {
  if (buffer.capacity() >= needed) return true;
  FragmentBuffer bigger = FragmentBuffer::take(
      pool, fragment_capacity(std::max(needed, buffer.capacity() + buffer.capacity() / 2)));
  if (bigger.capacity() < needed) return false;
  bigger.append(buffer.contents());
  buffer = std::move(bigger);  // the smaller block goes back to the pool
  return true;
}

// One fragment's bytes across attempts.
struct FetchState {
  FragmentBuffer buffer;       // sealed bytes kept so far
  std::uint64_t expected = 0;  // the reply's declared length; 0 when unknown
  bool fatal = false;          // the error is not worth another attempt
  bool drop_kept = false;      // the kept bytes cannot be resumed from
};

std::optional<std::uint64_t> exact_length(const http::ReplyHead& head) {
  const auto value = find_header(head.headers, "content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size() || value->empty()) {
    return std::nullopt;
  }
  return n;
}

void drop_bytes(FetchState& state, DownloadJob& job) {
  job.got.fetch_sub(std::min<std::uint64_t>(state.buffer.size(), job.got.load()));
  state.buffer.resize(0);  // sealed bytes only; the memory serves the next attempt
  state.expected = 0;
}

// Takes one attempt's body into the fragment's buffer, refusing bodies that cannot be the
// fragment: longer than the plan allows, longer than announced, or resumed at another offset.
class FragmentSink final : public http::BodySink {
 public:
  FragmentSink(std::shared_ptr<FetchState> state, std::shared_ptr<DownloadJob> job,
               std::shared_ptr<BufferPool> pool, std::uint64_t bound, std::uint64_t job_total)
      : state_(std::move(state)),
        job_(std::move(job)),
        pool_(std::move(pool)),
        bound_(bound),
        job_total_(job_total) {}

  asio::awaitable<Result<bool>> start(const http::ReplyHead& head) override {
    FetchState& s = *state_;
    if (head.status < 200 || head.status > 299) co_return false;
    const std::uint64_t kept = s.buffer.size();
    if (head.status == 206) {
      const auto range = find_header(head.headers, "content-range");
      s.expected = range ? http::content_range_total(*range) : 0;
      const auto first = range ? http::content_range_start(*range) : std::nullopt;
      if (!first || *first != kept) {
        s.drop_kept = true;
        co_return fail(fmt::format("resumed at byte {} instead of {}",
                                   first ? std::to_string(*first) : std::string("?"), kept));
      }
    } else {
      if (kept > 0) drop_bytes(s, *job_);
      s.expected = exact_length(head).value_or(0);
    }
    if (s.expected > bound_) {
      s.fatal = true;
      co_return fail(too_long());
    }
    if (!reserve(*pool_, s.buffer, static_cast<std::size_t>(s.expected))) {
      co_return fail(std::string("out of memory"));
    }
    co_return true;
  }

  // The body goes straight from curl into the fragment's block; a block that is full grows,
  // within the bound (past it, write() refuses the bytes).
  std::span<unsigned char> room(std::size_t at_least) override {
    FragmentBuffer& buffer = state_->buffer;
    const std::size_t want = std::max<std::size_t>(at_least, 1);
    if (buffer.capacity() - buffer.size() >= want) return buffer.room();
    const std::uint64_t needed = buffer.size() + want;
    if (needed > bound_) return {};
    const std::size_t grown = static_cast<std::size_t>(
        std::min<std::uint64_t>(bound_, std::max<std::uint64_t>(needed, 2 * buffer.capacity())));
    if (!reserve(*pool_, buffer, grown)) return {};
    return buffer.room();
  }

  asio::awaitable<Status> filled(std::size_t n) override {
    if (Status s = accept(n); !s) co_return s;
    state_->buffer.resize(state_->buffer.size() + n);
    co_return count(n);
  }

  asio::awaitable<Status> write(std::string_view bytes) override {
    if (Status s = accept(bytes.size()); !s) co_return s;
    FragmentBuffer& buffer = state_->buffer;
    if (!reserve(*pool_, buffer, buffer.size() + bytes.size())) {
      co_return fail(std::string("out of memory"));
    }
    buffer.append(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    co_return count(bytes.size());
  }

 private:
  // Refuses bytes that cannot be the fragment's: past the bound, or past the announced length.
  Status accept(std::size_t n) {
    FetchState& s = *state_;
    const std::uint64_t after = s.buffer.size() + n;
    if (after > bound_) {
      s.fatal = true;
      return fail(too_long());
    }
    if (s.expected != 0 && after > s.expected) {
      s.drop_kept = true;
      return fail(fmt::format("body longer than {} bytes", s.expected));
    }
    return {};
  }
  Status count(std::size_t n) {
    if (job_->got.fetch_add(n) + n > job_total_) {
      // Together the fragments can never be more than the sealed size of the whole file.
      state_->fatal = true;
      return fail(too_long());
    }
    return {};
  }
  std::string too_long() const { return fmt::format("fragment body longer than {} bytes", bound_); }
  std::shared_ptr<FetchState> state_;
  std::shared_ptr<DownloadJob> job_;
  std::shared_ptr<BufferPool> pool_;
  std::uint64_t bound_;
  std::uint64_t job_total_;
};

// Fetches the sealed fragment: at most four attempts, resuming from the bytes kept.
asio::awaitable<Result<FragmentBuffer>> fetch_sealed(Pipeline& p, std::size_t pos) {
  const auto& in = p.in;
  const std::uint64_t job_total = in.plan.size + 16 * in.plan.fragments.size();
  // One fragment can never hold more than the whole file and its tag.
  const std::uint64_t bound = in.plan.size + crypto::kTagBytes;
  auto state = std::make_shared<FetchState>();
  // A new block is mapped and faulted in whole (tens of milliseconds for a large one): off the
  // strand that the other fetches and the writer share.
  state->buffer = co_await FragmentBuffer::take_off_io_threads(*p.in.runtime, *p.pool, p.capacity);
  for (unsigned attempt = 0;; ++attempt) {
    state->drop_kept = false;
    const std::uint64_t kept = state->buffer.size();
    http::Request request;
    request.url = in.urls[pos].text();
    if (kept > 0) request.headers.emplace_back("range", http::range_from(kept));
    request.sink = std::make_shared<FragmentSink>(state, in.job, p.pool, bound, job_total);
    request.low_speed = in.low_speed;
    Result<http::Response> reply = co_await in.storage->send(std::move(request));

    std::optional<std::string> error;
    bool complete = false;
    if (state->fatal) co_return fail(reply ? std::string("fragment body too long") : reply.error());
    if (!reply) {
      error = reply.error();
    } else if (reply->status < 200 || reply->status > 299) {
      // A resume past the end: the kept bytes already are the whole object.
      const auto range = find_header(reply->headers, "content-range");
      if (reply->status == 416 && kept > 0 && range && http::content_range_total(*range) == kept) {
        complete = true;
      } else {
        error = fmt::format("fragment GET {}", reply->status);
      }
    } else if (state->expected != 0 && state->buffer.size() < state->expected) {
      error = fmt::format("short read: {}/{} bytes", state->buffer.size(), state->expected);
    } else {
      complete = true;
    }
    // A connection cut after the last byte: the fragment is whole, and asking for the bytes
    // after it could only be refused.
    if (error && !state->drop_kept && state->expected != 0 &&
        state->buffer.size() == state->expected) {
      complete = true;
    }
    if (complete) co_return std::move(state->buffer);
    if (state->drop_kept) drop_bytes(*state, *in.job);
    if (attempt >= kLastAttempt) {
      state->buffer.release();
      co_return fail(*error);
    }
    log::logger(log::Target::download).debug("fragment retry {}: {}", attempt + 1, *error);
    co_await in.timer->wait_for(kFetchBackoff.delay(attempt) + jitter(kFetchJitter));
  }
}

WipedBytes decode_secret(std::string_view text, bool& ok) {
  auto decoded = base64_decode(text);
  ok = decoded.has_value();
  if (!decoded) return {};
  WipedBytes out(decoded->begin(), decoded->end());
  secure_zero(decoded->data(), decoded->size());
  return out;
}

// Fetches and opens one fragment; every failure is a text for the in-app path.
asio::awaitable<Opened> fetch_and_open(Pipeline& p, std::size_t pos) {
  PlanFragment& fragment = p.in.plan.fragments[pos];
  Result<FragmentBuffer> sealed = co_await fetch_sealed(p, pos);
  if (!sealed) co_return Opened(sealed.error());

  auto aad = crypto::fragment_aad(p.in.plan.file_id, fragment.sequence, p.in.plan.fragment_count,
                                  fragment.aad_version);
  if (!aad) co_return Opened(aad.error());
  bool key_ok = false, nonce_ok = false;
  WipedBytes key = decode_secret(fragment.key, key_ok);
  WipedBytes nonce = decode_secret(fragment.nonce, nonce_ok);
  fragment.key.wipe();
  fragment.nonce.wipe();
  if (!key_ok || !nonce_ok) co_return Opened(std::string("bad base64 in plan"));

  // Opened in place in its block, on the pool, as soon as it is whole: its last bytes are
  // still in the cache from their copy off the socket.
  auto open = [bytes = std::move(*sealed), key = std::move(key), nonce = std::move(nonce),
               aad = std::move(*aad)]() mutable -> Result<FragmentBuffer> {
    Result<std::size_t> length =
        crypto::decrypt_fragment_in_place(bytes.contents(), key, nonce, aad);
    wipe_bytes(key);
    if (!length) {
      bytes.release();
      return fail(length.error());
    }
    bytes.resize(*length);
    return std::move(bytes);
  };
  Result<FragmentBuffer> plain = fail("decrypt task stopped");
  try {
    plain = co_await run_blocking(*p.in.runtime, open);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // The blocking task ended without a result; "decrypt task stopped" stands.
  }
  if (!plain) co_return Opened(fmt::format("fragment {}: {}", fragment.sequence, plain.error()));
  co_return Opened(std::move(*plain));
}

asio::awaitable<void> run_fetch(std::shared_ptr<Pipeline> p, std::size_t pos) {
  p->results[pos] = co_await fetch_and_open(*p, pos);
}

// A fetch's completion, however it ended (also when it was cancelled before its body ran): the
// pipeline learns of it here, and so can wait for every fetch it launched.
void fetch_ended(Pipeline& p, std::size_t pos) {
  p.ended.push_back(pos);
  p.doorbell.try_send(boost::system::error_code());  // full: a ring is pending already
}

// Starts a flush of the staging file on the blocking pool; its end rings the doorbell on the
// pipeline's strand. The flush holds its own descriptor, so it may outlive the file.
void start_flush(const std::shared_ptr<Pipeline>& p, const asio::any_io_executor& strand,
                 StagingFlush flush) {
  p->flushing = true;
  auto run = [flush = std::move(flush)]() mutable { return flush.run(); };
  asio::co_spawn(p->in.runtime->blocking(), detail::call_blocking(std::move(run)),
                 asio::bind_executor(strand, [p](std::exception_ptr e, Status flushed) {
                   p->flushing = false;
                   if (e) flushed = fail("flush stopped");
                   if (!flushed && !p->flush_failure) p->flush_failure = flushed.error();
                   p->doorbell.try_send(boost::system::error_code());
                 }));
}

}  // namespace

asio::awaitable<Status> fetch_fragments(FragmentFetchInput input, StagingFile& file,
                                        crypto::Sha256& sha) {
  using namespace asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pipeline>(std::move(input), strand);
  const std::size_t n = p->in.plan.fragments.size();
  p->pool = p->in.buffers ? p->in.buffers : make_fragment_pool();
  if (n > 0) {
    p->capacity = fragment_capacity(static_cast<std::size_t>((p->in.plan.size + n - 1) / n) +
                                    crypto::kTagBytes);
    // Blocks an earlier job of other sizes left would only stand beside this job's own.
    p->pool->release_unfit(p->capacity);
  }

  std::size_t next_launch = 0;
  std::size_t next_write = 0;
  std::uint64_t flushed_at = 0;  // what the last flush started covers
  std::size_t in_flight = 0;     // fetches launched whose end has not been taken
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> waiting;
  std::vector<bool> taken(n, false);

  // The first fetches start one, then two more for each that ends: fetches started together
  // share the link and end together, so fragment 0 alone comes first and the writer starts at
  // once, while the fetches after it catch up to the limit.
  std::size_t ended_count = 0;
  auto launch = [&] {
    const std::size_t cap = std::min(p->in.limit, 1 + 2 * ended_count);
    while (in_flight + waiting.size() < cap && next_launch < n) {
      const std::size_t pos = next_launch++;
      ++in_flight;
      asio::co_spawn(
          strand, run_fetch(p, pos),
          asio::bind_cancellation_slot(p->signals[pos]->slot(),
                                       [p, pos](std::exception_ptr) { fetch_ended(*p, pos); }));
    }
  };
  auto take_ended = [&] {
    for (const std::size_t pos : p->ended) {
      --in_flight;
      ++ended_count;
      taken[pos] = true;
      waiting.push(pos);
    }
    p->ended.clear();
  };

  // The outcome, decided in the loop below; a cancel of the caller lands in stopped.
  Status outcome;
  std::exception_ptr stopped;
  try {
    bool failed = false;
    while (next_write < n && !failed) {
      launch();
      if (p->ended.empty()) co_await p->doorbell.async_receive(asio::use_awaitable);
      take_ended();
      while (!waiting.empty() && waiting.top() == next_write) {
        // The fragments ready in a row, up to kWriteBatch bytes, go in one hash task and one
        // write; a failed one waits for its own turn, after the ones before it are written.
        std::vector<FragmentBuffer> batch;
        std::size_t batch_bytes = 0;
        while (!waiting.empty() && waiting.top() == next_write + batch.size() &&
               (batch.empty() || batch_bytes < kWriteBatch)) {
          Opened& opened = p->results[waiting.top()];
          if (auto* error = std::get_if<std::string>(&opened)) {
            if (batch.empty()) outcome = fail(*error);
            break;
          }
          waiting.pop();
          batch.push_back(std::move(std::get<FragmentBuffer>(opened)));
          batch_bytes += batch.back().size();
        }
        if (batch.empty()) {
          failed = true;
          break;
        }
        std::vector<std::span<const unsigned char>> plain;
        for (FragmentBuffer& b : batch) plain.push_back(b.contents());
        // The digest and the write read the same bytes at once, on two threads of the pool:
        // the slower of the two sets the pace, not their sum.
        auto hash = [&sha, &plain] {
          for (const auto& part : plain) sha.update(part);
        };
        auto write = [&file, &plain] { return file.write(std::span(plain)); };
        auto hashing = run_blocking(*p->in.runtime, hash);
        auto writing = run_blocking(*p->in.runtime, write);
        Status written = co_await (std::move(hashing) && std::move(writing));
        for (FragmentBuffer& b : batch) b.release();
        if (!written) {
          outcome = fail("write failed: " + written.error());
          failed = true;
          break;
        }
        next_write += batch.size();
        if (!p->flushing && next_write < n && file.written() - flushed_at >= kFlushEvery) {
          // Without a descriptor to spare, the final sync does it all.
          if (Result<StagingFlush> flush = file.flush()) {
            flushed_at = file.written();
            start_flush(p, strand, std::move(*flush));
          }
        }
        launch();
        take_ended();
      }
    }
  } catch (...) {
    stopped = std::current_exception();
  }

  // However it ended, the fetches still running are stopped and waited for: nothing of this
  // download (a transfer, a decryption, its buffers) outlives the call. So is a flush, whose
  // failure is the download's.
  take_ended();
  for (std::size_t pos = 0; pos < next_launch; ++pos) {
    if (!taken[pos]) p->signals[pos]->emit(asio::cancellation_type::terminal);
  }
  if (in_flight > 0 || p->flushing) {
    co_await asio::this_coro::reset_cancellation_state();
    while (in_flight > 0 || p->flushing) {
      if (p->ended.empty()) {
        auto [ec] = co_await p->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;  // cancelled again: give up waiting
      }
      take_ended();
    }
  }
  p->doorbell.close();
  if (outcome && p->flush_failure) outcome = fail("write failed: " + *p->flush_failure);
  // Fragments fetched but never written: their blocks go back wiped.
  for (Opened& opened : p->results) {
    if (auto* bytes = std::get_if<FragmentBuffer>(&opened)) bytes->release();
  }
  if (stopped) std::rethrow_exception(stopped);
  co_return outcome;
}

}  // namespace orvanta
