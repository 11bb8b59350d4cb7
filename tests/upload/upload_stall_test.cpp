// Storage that stops taking the body: the chunk channel holds the page back at two chunks and
// the job's buffers at three, a cancel or a finish still answers while a chunk waits on the
// stalled PUT, and the low-speed limit ends a PUT that has gone quiet.
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>
#include <future>

#include "http/body_span.h"
#include "http/curl/transfer.h"
#include "upload/upload_fixture.h"

namespace orvanta::testing {
namespace {

// A storage client that takes the PUT but never reads its body, until it is cancelled.
class HeldClient final : public http::HttpClient {
 public:
  asio::awaitable<Result<http::Response>> send(http::Request) override {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);  // throws when cancelled
    co_return fail("unreachable");
  }
};

// A storage client that takes the body's chunks as the transport does, but lets go of each only
// when the test says curl has sent it.
class HoldingClient final : public http::HttpClient {
 public:
  asio::awaitable<Result<http::Response>> send(http::Request request) override {
    auto& body = std::get<http::StreamedBody>(request.body);
    for (;;) {
      Result<std::optional<http::BodySpan>> span = co_await http::next_body_span(*body.source);
      if (!span || !*span) break;
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(**span));
    }
    http::Response answer;
    answer.status = 200;
    co_return answer;
  }
  std::vector<std::string_view> held() {
    std::lock_guard lock(mutex_);
    std::vector<std::string_view> out;
    for (const http::BodySpan& s : held_) out.emplace_back(s.bytes.data(), s.bytes.size());
    return out;
  }
  // Curl has sent the oldest chunk held.
  void sent_one() {
    http::BodySpan first;
    {
      std::lock_guard lock(mutex_);
      first = std::move(held_.front());
      held_.pop_front();
    }
  }
  void sent_all() {
    std::deque<http::BodySpan> all;
    std::lock_guard lock(mutex_);
    all.swap(held_);
  }

 private:
  std::mutex mutex_;
  std::deque<http::BodySpan> held_;
};

// A chunk of the job holds its lock and the last chunk buffer while the channel is full: it is
// waiting for room. (It takes the lock before the buffer, so the lock alone is not enough.)
bool chunk_waits_for_room(const Uploads& uploads, const std::string& id) {
  const auto job = uploads.find(id);
  return job && job->job_lock.available() == 0 && job->chunk_slots.available() == 0 && job->abort &&
         !job->abort->aborted();
}

class UploadStallTest : public UploadTest {
 protected:
  UploadStallTest() : UploadTest(Uploads::Options{.low_speed = {1, std::chrono::seconds(1)}}) {}

  std::future<Reply> chunk_later(const std::string& id, std::uint64_t offset, std::string bytes) {
    return std::async(std::launch::async, [this, id, offset, b = std::move(bytes)]() mutable {
      return chunk(id, offset, std::move(b));
    });
  }
};

TEST_F(UploadStallTest, TheChannelHoldsAtMostTwoChunks) {
  t.app.upstream.storage_client = std::make_shared<HeldClient>();
  const std::string id = started("held.bin", 30);
  ASSERT_EQ(chunk(id, 0, "0123456789").status, 204);
  ASSERT_EQ(chunk(id, 10, "abcdefghij").status, 204);
  auto third = chunk_later(id, 20, "ABCDEFGHIJ");
  ASSERT_TRUE(eventually([&] { return chunk_waits_for_room(*t.app.uploads, id); }));
  EXPECT_EQ(json_of(status(id))["sent"], 20);  // the third is not counted while it waits
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // DELETE answers although a chunk holds the job; the chunk then fails.
  EXPECT_EQ(cancel(id).status, 204);
  const Reply woken = third.get();
  EXPECT_EQ(woken.status, 502);
  EXPECT_EQ(woken.body, R"({"error":"storage upload was stopped"})");
  EXPECT_EQ(status(id).status, 404);
}

// While curl has not sent three chunks, the next one waits for a buffer; the first one sent
// comes back wiped and carries the next chunk.
TEST_F(UploadStallTest, AJobHoldsAtMostThreeChunkBuffersAndReusesThemWiped) {
  auto client = std::make_shared<HoldingClient>();
  t.app.upstream.storage_client = client;
  const std::string bytes = pattern(50);
  const std::string id = started("held.bin", bytes.size());
  for (std::size_t at = 0; at < 30; at += 10) {
    ASSERT_EQ(chunk(id, at, bytes.substr(at, 10)).status, 204);
  }
  ASSERT_TRUE(eventually([&] { return client->held().size() == 3; }));
  const std::shared_ptr<UploadJob> job = t.app.uploads->find(id);
  ASSERT_TRUE(job);
  const std::size_t mapped = job->chunk_buffers.mapped_bytes();
  const char* const first = client->held().front().data();
  EXPECT_EQ(client->held().front(), bytes.substr(0, 10));

  auto fourth = chunk_later(id, 30, bytes.substr(30, 5));
  ASSERT_TRUE(eventually([&] { return job->chunk_slots.waiting() == 1; }));
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(json_of(status(id))["sent"], 30);

  client->sent_one();
  ASSERT_EQ(fourth.get().status, 204);
  ASSERT_TRUE(eventually([&] { return client->held().size() == 3; }));
  EXPECT_EQ(client->held().back().data(), first);  // the same buffer again
  EXPECT_EQ(std::string_view(first, 10), bytes.substr(30, 5) + std::string(5, '\0'));
  EXPECT_EQ(job->chunk_buffers.mapped_bytes(), mapped);

  client->sent_all();
  ASSERT_EQ(chunk(id, 35, bytes.substr(35)).status, 204);
  client->sent_all();
  const Reply done = finish(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done).value("sha256", ""), sha256_hex(bytes));
  // The last chunk may have reached the client after the release above; the PUT has ended, so
  // whatever it still holds has been sent.
  client->sent_all();
  EXPECT_TRUE(eventually([&] { return job->chunk_slots.available() == UploadJob::kChunkBuffers; }));
}

// A PUT that is stopped gives back the buffers of the chunks it had not taken yet, so a chunk
// waiting for one is answered.
TEST_F(UploadStallTest, ACancelFreesTheBuffersOfQueuedChunks) {
  t.app.upstream.storage_client = std::make_shared<HeldClient>();
  const std::string id = started("held.bin", 40);
  ASSERT_EQ(chunk(id, 0, "0123456789").status, 204);
  ASSERT_EQ(chunk(id, 10, "abcdefghij").status, 204);
  auto third = chunk_later(id, 20, "ABCDEFGHIJ");
  ASSERT_TRUE(eventually([&] { return chunk_waits_for_room(*t.app.uploads, id); }));
  const std::shared_ptr<UploadJob> job = t.app.uploads->find(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->chunk_slots.available(), 0u);
  EXPECT_EQ(cancel(id).status, 204);
  EXPECT_EQ(third.get().status, 502);
  EXPECT_TRUE(eventually([&] { return job->chunk_slots.available() == UploadJob::kChunkBuffers; }));
  EXPECT_EQ(job->chunk_buffers.free_buffers(), UploadJob::kChunkBuffers);
}

TEST_F(UploadStallTest, CancelAndFinishAnswerWhileAChunkWaitsOnStalledStorage) {
  // Only cancel and finish may end these PUTs: the fixture's 1 s low-speed limit would stop a
  // stalled PUT on its own (and take the job) whenever the machine is slow to get here.
  t.app.uploads = std::make_shared<Uploads>(Uploads::Options{});
  service.fault_storage("stalled.bin", Fault{.stall_request_after = 0});
  service.fault_storage("stalled-2.bin", Fault{.stall_request_after = 0});
  const std::size_t step = 8 * 1024 * 1024;
  // Storage reads nothing, and the socket buffers on loopback hold less than one chunk, so curl
  // never finishes the first: the transport keeps its queue of chunks, the job's channel the
  // rest of the job's buffers, and the chunk after them waits for a buffer, for good.
  static_assert(UploadJob::kChunkBuffers > http::curl::Transfer::kQueuedChunks);
  const std::uint64_t held_back_at = UploadJob::kChunkBuffers * step;
  for (const bool by_finish : {false, true}) {
    const std::string key = by_finish ? "stalled-2.bin" : "stalled.bin";
    const std::string id = started(key, 40 * step);
    std::atomic<std::uint64_t> sending{0};  // the offset of the feeder's chunk in flight
    auto feeder = std::async(std::launch::async, [&, id] {
      Reply last;
      for (std::uint64_t offset = 0; offset < 40 * step; offset += step) {
        sending.store(offset);
        last = chunk(id, offset, pattern(step));
        if (last.status != 204) break;
      }
      return last;
    });
    // The chunk holding the lock is the one not yet counted (not a queued one on its way out,
    // whose 204 would let the feeder run into the cancelled job), and everything ahead of it is
    // stuck behind storage.
    ASSERT_TRUE(eventually([&] {
      const auto job = t.app.uploads->find(id);
      if (!job || !job->chunks ||
          job->chunks->size() != UploadJob::kChunkBuffers - http::curl::Transfer::kQueuedChunks ||
          job->job_lock.available() != 0 || job->chunk_slots.waiting() != 1) {
        return false;
      }
      const std::uint64_t sent = job->sent_copy.load();
      return sent == held_back_at && sending.load() == sent;
    }));
    const Reply answer = by_finish ? finish(id) : cancel(id);
    if (by_finish) {
      EXPECT_EQ(answer.status, 409);
      EXPECT_NE(answer.body.find("upload incomplete: sent "), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 204);
    }
    const Reply last = feeder.get();
    EXPECT_EQ(last.status, 502) << last.body;
    EXPECT_EQ(status(id).status, 404);
  }
}

TEST_F(UploadStallTest, AQuietPutEndsAtTheLowSpeedLimit) {
  // Storage reads 64 KiB and then nothing: the PUT fails after the (test's 1 s) window.
  service.fault_storage("quiet.bin", Fault{.stall_request_after = 64 * 1024});
  const std::string bytes = pattern(1024 * 1024);
  const std::string id = started("quiet.bin", bytes.size());
  ASSERT_EQ(chunk(id, 0, bytes).status, 204);
  const Reply done = finish(id);
  EXPECT_EQ(done.status, 502);
  EXPECT_NE(done.body.find("storage connection failed: the connection stalled"), std::string::npos)
      << done.body;
}

TEST_F(UploadStallTest, StorageThatTimesOutTheBodyIsReported) {
  // Storage gives up on a body that went idle (S3's 400 RequestTimeout) while the page is
  // between chunks. The upload cannot complete: whatever comes next fails with storage's answer
  // or with the closed connection, and nothing is stored.
  service.fault_storage("idle.bin", Fault{.body_idle_timeout = std::chrono::milliseconds(50)});
  const std::string id = started("idle.bin", 20);
  ASSERT_EQ(chunk(id, 0, "0123456789").status, 204);
  ASSERT_TRUE(service.wait_for_requests(Endpoint::storage, "", 1));
  const Reply next = chunk(id, 10, "abcdefghij");
  const Reply done = next.status == 204 ? finish(id) : next;
  EXPECT_EQ(done.status, 502);
  const std::string error = json_of(done).value("error", "");
  EXPECT_TRUE(error == "storage PUT 400 RequestTimeout" ||
              error.starts_with("storage connection failed: "))
      << error;
  EXPECT_FALSE(service.object(kStageBucket, "idle.bin"));
  EXPECT_EQ(status(id).status, 404);
}

}  // namespace
}  // namespace orvanta::testing
