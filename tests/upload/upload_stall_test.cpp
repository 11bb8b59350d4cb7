// Storage that stops taking the body: the chunk channel holds the page back at two chunks, a
// cancel or a finish still answers while a chunk waits on the stalled PUT, and the low-speed
// limit ends a PUT that has gone quiet.
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>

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

// A chunk of the job holds its lock while the channel is full: it is waiting for room.
bool chunk_waits_for_room(const Uploads& uploads, const std::string& id) {
  const auto job = uploads.find(id);
  return job && job->job_lock.available() == 0 && job->abort && !job->abort->aborted();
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

TEST_F(UploadStallTest, CancelAndFinishAnswerWhileAChunkWaitsOnStalledStorage) {
  // Only cancel and finish may end these PUTs: the fixture's 1 s low-speed limit would stop a
  // stalled PUT on its own (and take the job) whenever the machine is slow to get here.
  t.app.uploads = std::make_shared<Uploads>(Uploads::Options{});
  service.fault_storage("stalled.bin", Fault{.stall_request_after = 0});
  service.fault_storage("stalled-2.bin", Fault{.stall_request_after = 0});
  const std::size_t step = 8 * 1024 * 1024;
  // Storage reads nothing, and the socket buffers on loopback hold less than one chunk, so curl
  // never finishes the first: the transport keeps its queue of chunks, the job's channel its
  // two, and the chunk after them cannot get in, for good.
  const std::uint64_t held_back_at = (2 + http::curl::Transfer::kQueuedChunks) * step;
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
      if (!job || !job->chunks || job->chunks->size() != 2 || job->job_lock.available() != 0) {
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
  EXPECT_NE(done.body.find("storage connection failed: the connection stalled"),
            std::string::npos)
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
  EXPECT_FALSE(service.object(kBucket, "idle.bin"));
  EXPECT_EQ(status(id).status, 404);
}

}  // namespace
}  // namespace orvanta::testing
