#include "ingest/ingest_fragment.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <span>

#include "base/backoff.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/fragment_seal.h"
#include "http/body_span.h"
#include "http/object_storage.h"
#include "http/service_api.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kGiveUpMs = 180'000;
constexpr unsigned kMinAttempts = 3;
constexpr Backoff kFragmentBackoff{milliseconds(400), milliseconds(15'000)};
constexpr std::uint64_t kRenewalReuseMs = 60'000;

// The fragment's bytes as its PUTs hand them over: each slice is sealed right before its first
// hand-over, so the cipher reads bytes the reader has just written and the transport then reads
// bytes the cipher has just written, each while they are still in the cache; and with a fill
// the seal waits for the reader only as far as the slice asked for. Later attempts send the
// sealed bytes as they are. The tag is written once the fill is complete.
class FragmentBytes {
 public:
  FragmentBytes(std::shared_ptr<BufferPool::Lease> buffer, std::size_t length,
                std::shared_ptr<FragmentFill> fill, crypto::FragmentSealer sealer)
      : buffer_(std::move(buffer)),
        length_(length),
        fill_(std::move(fill)),
        sealer_(std::move(sealer)) {}

  // Waits until bytes [0, end) are sealed (end at most the fragment's length + kTagBytes).
  // Called by one attempt's body at a time, all on the task's strand. After a failed seal the
  // sealer refuses every later piece, so a retry fails the same way.
  asio::awaitable<Status> ready(std::size_t end) {
    for (;;) {
      // The state first: once it reads complete, the fill read after it is the whole.
      const FragmentFill::State state = fill_ ? fill_->state() : FragmentFill::State::complete;
      if (state == FragmentFill::State::abandoned) co_return fail("the read stopped");
      const std::size_t in = fill_ ? fill_->filled() : length_;
      Status sealed = seal_to(std::min({end, in, length_}));
      if (sealed && end > length_ && sealed_ == length_ && state == FragmentFill::State::complete)
        sealed = write_tag();
      if (!sealed) co_return sealed;
      if (end <= (tagged_ ? length_ + crypto::kTagBytes : sealed_)) co_return Status{};
      if (!fill_) co_return fail("encryption failed");  // a whole buffer is never short
      co_await fill_->changed();
    }
  }

  const std::shared_ptr<BufferPool::Lease>& buffer() const { return buffer_; }
  bool abandoned() const { return fill_ && fill_->state() == FragmentFill::State::abandoned; }

 private:
  Status seal_to(std::size_t end) {
    if (end <= sealed_) return {};
    Status s = sealer_.seal_in_place(buffer_->bytes().subspan(sealed_, end - sealed_));
    if (s) sealed_ = end;
    return s;
  }
  Status write_tag() {
    if (tagged_) return {};
    Status s = sealer_.finish(buffer_->bytes().subspan(length_, crypto::kTagBytes));
    if (s) tagged_ = true;
    return s;
  }

  const std::shared_ptr<BufferPool::Lease> buffer_;
  const std::size_t length_;  // of the plaintext
  const std::shared_ptr<FragmentFill> fill_;
  crypto::FragmentSealer sealer_;
  std::size_t sealed_ = 0;
  bool tagged_ = false;
};

// The sealed fragment in 256 KiB slices, each a view of the fragment's own buffer, counted in
// the job's `uploaded` and in the attempt's own counter as it is handed over.
class SealedBody final : public http::SpanBodySource {
 public:
  SealedBody(std::shared_ptr<FragmentBytes> bytes, std::size_t length,
             std::shared_ptr<IngestJob> job, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : bytes_(std::move(bytes)),
        length_(length),
        job_(std::move(job)),
        counter_(std::move(counter)) {}

  asio::awaitable<Result<std::optional<http::BodySpan>>> next_span() override {
    if (pos_ >= length_) co_return std::optional<http::BodySpan>();
    const std::size_t n = std::min(kBodySlice, length_ - pos_);
    if (Status ready = co_await bytes_->ready(pos_ + n); !ready) co_return fail(ready.error());
    const std::span<const char> all = bytes_->buffer()->chars().first(length_);
    std::optional<http::BodySpan> slice(http::BodySpan{all.subspan(pos_, n), bytes_->buffer()});
    pos_ += n;
    job_->uploaded.fetch_add(n);
    counter_->fetch_add(n);
    co_return slice;
  }

 private:
  std::shared_ptr<FragmentBytes> bytes_;
  std::size_t length_;  // sealed, with the tag
  std::shared_ptr<IngestJob> job_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::size_t pos_ = 0;
};

void take_back(IngestJob& job, std::uint64_t n) {
  std::uint64_t current = job.uploaded.load();
  while (!job.uploaded.compare_exchange_weak(current, current - std::min(current, n))) {
  }
}

asio::awaitable<Status> seal_and_store(IngestContext ctx, std::shared_ptr<IngestJob> job,
                                       std::size_t index, std::shared_ptr<BufferPool::Lease> buffer,
                                       std::shared_ptr<FragmentFill> fill) {
  IngestJob& j = *job;
  const IngestFragment& fragment = *j.fragments[index];
  // The buffer may be larger than this fragment (see spawn_fragment_task).
  const std::size_t sealed_length = static_cast<std::size_t>(fragment.length) + crypto::kTagBytes;
  if (buffer->size() < sealed_length) co_return fail("encryption failed");
  Nonce nonce{};
  if (Status drawn = random_bytes(nonce); !drawn) co_return fail("encryption failed");
  auto aad = crypto::fragment_aad(j.file_id, fragment.sequence, j.fragment_count(), j.aad_version);
  if (!aad) co_return fail(aad.error());
  Result<crypto::FragmentSealer> sealer = crypto::FragmentSealer::start(fragment.key, nonce, *aad);
  if (!sealer) co_return fail(sealer.error());
  // Shared by every attempt's body; the buffer goes back to the pool (wiped) when the last of
  // them, and the transport, let go.
  const auto bytes =
      std::make_shared<FragmentBytes>(std::move(buffer), static_cast<std::size_t>(fragment.length),
                                      std::move(fill), std::move(*sealer));

  const Clock& clock = *ctx.clock;
  const std::uint64_t start = clock.monotonic_ms();
  unsigned attempts = 0;
  unsigned retries = 0;  // waits so far: a renewal's try is no retry
  bool renewed = false;
  for (;;) {
    ++attempts;
    if (j.cancelled.load()) co_return fail("cancelled");
    j.touch(clock.monotonic_ms());  // a slow link is still a live job
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    http::Request put;
    put.method = "PUT";
    put.url = fragment.url();
    put.body = http::StreamedBody{std::make_shared<SealedBody>(bytes, sealed_length, job, counter),
                                  sealed_length};
    put.low_speed = ctx.ingest->options().storage_low_speed;
    Result<http::Response> reply = fail("no HTTP client");
    if (ctx.upstream.storage_client)
      reply = co_await ctx.upstream.storage_client->send(std::move(put));

    if (reply && reply->status >= 200 && reply->status <= 299) {
      j.set_nonce(index, nonce);
      j.stored.fetch_add(fragment.length);
      co_return Status{};
    }
    take_back(j, counter->load());
    if (j.cancelled.load()) co_return fail("cancelled");
    // The reader has the job's error; another try would only meet the same end.
    if (bytes->abandoned()) co_return fail("the read stopped");
    const std::uint64_t elapsed = clock.monotonic_ms() - start;
    const bool spent = attempts > kMinAttempts && elapsed >= kGiveUpMs;
    if (!reply) {
      if (spent) co_return fail("storage connection failed: " + reply.error());
      log::info(log::Target::ingest, "fragment {}: {} on try {}, retrying", index, reply.error(),
                attempts);
    } else if (reply->status == http::kLinkExpired && !renewed) {
      renewed = true;
      Status renewal = co_await renew_links(ctx, j);
      if (!renewal) {
        co_return fail(
            fmt::format("storage refused fragment {} (403); {}", index, renewal.error()));
      }
      // Every task of the job meets the renewal at about the same time: spread their returns.
      co_await ctx.timer->wait_for(jitter(milliseconds(250)));
      continue;
    } else if (reply->status >= 400 && reply->status <= 499) {
      const std::optional<std::string> code = http::s3_error_code(reply->body);
      if (code && http::is_retried_s3_code(*code) && !spent) {
        log::info(log::Target::ingest, "fragment {}: storage {} {} on try {}, retrying", index,
                  reply->status, *code, attempts);
      } else {
        co_return fail(fmt::format("storage refused fragment {} ({}{})", index, reply->status,
                                   code ? " " + *code : std::string()));
      }
    } else {
      if (spent)
        co_return fail(fmt::format("storage error on fragment {} ({})", index, reply->status));
      log::info(log::Target::ingest, "fragment {}: storage {} on try {}, retrying", index,
                reply->status, attempts);
    }
    const milliseconds delay = kFragmentBackoff.delay(retries++);
    co_await ctx.timer->wait_for(delay + jitter(delay / 10));
  }
}

struct Running {
  explicit Running(IngestJob& job) : job(job) { job.running.fetch_add(1); }
  ~Running() { job.running.fetch_sub(1); }
  IngestJob& job;
};

asio::awaitable<void> fragment_task(IngestContext ctx, std::shared_ptr<IngestJob> job,
                                    std::size_t index, std::shared_ptr<BufferPool::Lease> buffer,
                                    Permits permits, std::shared_ptr<FragmentFill> fill,
                                    ResultSender<bool> done, std::shared_ptr<Running> running) {
  std::optional<std::string> failure;
  try {
    Status stored = co_await seal_and_store(ctx, job, index, std::move(buffer), std::move(fill));
    if (!stored) failure = stored.error();
  } catch (const boost::system::system_error&) {
    failure = "cancelled";  // stopped while waiting
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    if (*failure != "cancelled" || !job->cancelled.load()) {
      log::warn(log::Target::ingest, "upload {}: fragment {}: {}", job->file_id, index, *failure);
    }
    job->set_error(*failure);
  }
  permits.release();
  // Free buffers stay for the next page chunk or file: a fresh mapping costs several times as
  // much at its first touch as a reused one.
  ctx.ingest->fragment_buffers().release_when_idle(ctx.runtime->executor(), Ingest::kIdleBuffers);
  running.reset();
  done.send(true);
}

}  // namespace

void FragmentFill::advance(std::size_t n) {
  filled_.store(n);
  wake();
}

void FragmentFill::complete() {
  State filling = State::filling;
  if (state_.compare_exchange_strong(filling, State::complete)) wake();
}

void FragmentFill::abandon() {
  State filling = State::filling;
  if (state_.compare_exchange_strong(filling, State::abandoned)) wake();
}

void FragmentFill::wake() {
  // One pending wake is enough: the waiter reads the state afresh whenever it wakes.
  bool token = true;
  wake_.try_send(token);
}

asio::awaitable<void> FragmentFill::changed() {
  co_await wake_.receive();
}

ResultReceiver<bool> spawn_fragment_task(const IngestContext& ctx, std::shared_ptr<IngestJob> job,
                                         std::size_t index,
                                         std::shared_ptr<BufferPool::Lease> buffer, Permits permits,
                                         std::shared_ptr<FragmentFill> fill) {
  auto [sender, receiver] = make_result_slot<bool>();
  const auto strand = asio::make_strand(ctx.runtime->executor());
  auto stop = std::make_shared<TaskStop>(strand);
  auto running = std::make_shared<Running>(*job);
  job->add_stop(stop);
  asio::co_spawn(
      strand,
      fragment_task(ctx, std::move(job), index, std::move(buffer), std::move(permits),
                    std::move(fill), std::move(sender), std::move(running)),
      // The handler keeps the signal alive for as long as Asio may reach its slot.
      asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) noexcept {}));
  return std::move(receiver);
}

asio::awaitable<Status> renew_links(const IngestContext& ctx, IngestJob& job) {
  Permits held = co_await job.renew_lock.acquire();
  const std::uint64_t now = ctx.clock->monotonic_ms();
  if (job.renewed_at_ms && now - *job.renewed_at_ms < kRenewalReuseMs) co_return Status{};

  Result<http::Request> request =
      job_request(ctx.upstream, ctx.account.get(), job.session, "POST", "/api/upload-plans/renew");
  if (!request) co_return fail(request.error());
  http::set_json_body(*request, nlohmann::json{{"file_ids", nlohmann::json::array({job.file_id})}});
  request->low_speed = ctx.ingest->options().api_low_speed;
  Result<http::Response> reply = co_await ctx.upstream.api_client->send(std::move(*request));
  if (!reply) co_return fail("couldn't renew upload links: " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail(fmt::format("couldn't renew upload links ({})", reply->status));
  }
  Result<SecretJson> parsed = parse_secret_json(reply->body);
  secure_zero(reply->body.data(), reply->body.size());
  SecretJson body = parsed ? std::move(*parsed) : SecretJson();
  struct Wipe {
    SecretJson& doc;
    ~Wipe() { wipe_strings(doc); }
  } wipe{body};

  const SecretJson* fragments = nullptr;
  if (body.is_object()) {
    const auto plans = body.find("plans");
    if (plans != body.end() && plans->is_array() && !plans->empty() && (*plans)[0].is_object()) {
      const auto f = (*plans)[0].find("fragments");
      if (f != (*plans)[0].end() && f->is_array()) fragments = &*f;
    }
  }
  if (!fragments) co_return fail("the upload plan has expired");
  const std::size_t count = job.fragments.size();
  if (fragments->size() != count) co_return fail("renewed links don't match the plan");

  // Checked whole before any link is replaced: every sequence once, every URL storage's.
  std::vector<std::string> urls(count);
  std::vector<bool> seen(count, false);
  for (const SecretJson& entry : *fragments) {
    const auto seq = entry.is_object() ? entry.find("sequence") : entry.end();
    if (seq == entry.end() || !seq->is_number_integer() || seq->get<std::int64_t>() < 0) {
      co_return fail("bad renewed link");
    }
    std::string url;
    if (const auto u = entry.find("url"); u != entry.end() && u->is_string()) {
      const auto& text = u->get_ref<const SecretJson::string_t&>();
      url.assign(text.data(), text.size());
    }
    if (!ctx.url_check || !ctx.url_check(url)) co_return fail("renewed link isn't a storage URL");
    const std::uint64_t sequence = seq->get<std::uint64_t>();
    if (sequence >= count || seen[sequence]) co_return fail("bad renewed link");
    seen[sequence] = true;
    urls[sequence] = std::move(url);
  }
  for (std::size_t i = 0; i < count; ++i) job.fragments[i]->set_url(std::move(urls[i]));
  job.renewed_at_ms = ctx.clock->monotonic_ms();
  log::info(log::Target::ingest, "upload {}: renewed {} upload links", job.file_id.substr(0, 8),
            count);
  co_return Status{};
}

}  // namespace orvanta
