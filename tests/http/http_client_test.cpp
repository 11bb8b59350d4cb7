// The libcurl transport against the fake service over real TLS on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fakes/service_fixture.h"
#include "http/body_span.h"
#include "power/activity.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
// The bucket every test here presigns against and reads stored objects back from.
constexpr std::string_view kClientBucket = "orvanta-us1";

std::string client_pattern(std::size_t n) {
  std::string out(n, '\0');
  // The byte values change with position, and the i / 4099 term shifts the sequence every 4099
  // bytes, so a reordered, dropped or repeated chunk changes the content being compared.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919 + i / 4099) & 0xff);
  return out;
}

// Yields bytes in chunks, as the upload module feeds a storage PUT.
class ChunkSource : public http::BodySource {
 public:
  ChunkSource(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // Ends the body with an empty optional once every byte has been handed out. Each earlier call
    // yields at most chunk bytes, so 200 bytes in chunks of 64 come as 64, 64, 64 and then 8.
    if (pos_ >= bytes_.size()) co_return std::optional<std::string>();
    std::string piece = bytes_.substr(pos_, chunk_);
    pos_ += piece.size();
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Hands out views of one shared buffer, each keeping it, as the upload modules do.
class SpanSource : public http::SpanBodySource {
 public:
  SpanSource(std::shared_ptr<const std::string> bytes, std::size_t piece)
      : bytes_(std::move(bytes)), piece_(piece) {}
  asio::awaitable<Result<std::optional<http::BodySpan>>> next_span() override {
    if (pos_ >= bytes_->size()) co_return std::optional<http::BodySpan>();
    const std::size_t n = std::min(piece_, bytes_->size() - pos_);
    // Each span points into the shared buffer and carries its own shared_ptr to it, so the buffer
    // lives as long as the transport holds any span; the last piece is cut to whatever remains.
    std::optional<http::BodySpan> span(
        http::BodySpan{std::span<const char>(bytes_->data() + pos_, n), bytes_});
    pos_ += n;
    co_return span;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Never yields: waits until its question is cancelled.
class SilentSource : public http::BodySource {
 public:
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // Tells the test that the transport has asked for body bytes, then waits on a timer set to the
    // largest time point, which can end only when the wait is cancelled; setting cancelled
    // afterwards shows that the cancellation reached the source.
    asked.set_value();
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = true;
    co_return fail("stopped");
  }
  std::promise<void> asked;
  std::atomic<bool> cancelled = false;
};

// Takes 2xx bodies chunk by chunk, as a download to disk would.
class CollectSink : public http::BodySink {
 public:
  asio::awaitable<Result<bool>> start(const http::ReplyHead& head) override {
    status = head.status;
    // Returning false for a non-2xx status declines the body; the 404 case further down shows that
    // such a body then lands in the response instead of the sink.
    co_return head.status >= 200 && head.status < 300;
  }
  asio::awaitable<Status> write(std::string_view bytes) override {
    this->bytes += bytes;
    ++writes;
    co_return Status{};
  }
  int status = 0;
  std::string bytes;
  int writes = 0;
};

// Runs against the fixture's loopback service; storage and api are the upstream's two clients,
// taken afresh for each test.
class HttpClientTest : public LoopbackTest {
 protected:
  // Stores bytes under key with a streamed PUT and reads them back through a sink.
  asio::awaitable<Result<std::string>> round_trip(std::string key, std::string bytes) {
    // Streams the PUT in 256 KiB chunks with its length declared up front, then reads the object
    // back through a CollectSink; a transport failure comes back as the Result's error.
    http::Request put{.method = "PUT", .url = service.presign("PUT", kClientBucket, key)};
    put.body = http::StreamedBody{std::make_shared<ChunkSource>(bytes, 256 << 10), bytes.size()};
    Result<http::Response> stored = co_await storage->send(std::move(put));
    if (!stored) co_return fail(stored.error());
    auto sink = std::make_shared<CollectSink>();
    http::Request get{.url = service.presign("GET", kClientBucket, key), .sink = sink};
    Result<http::Response> got = co_await storage->send(std::move(get));
    if (!got) co_return fail(got.error());
    // The GET's status is not checked here: a non-2xx reply leaves the sink empty, and the
    // caller's byte comparison then catches it.
    co_return sink->bytes;
  }

  std::shared_ptr<http::HttpClient> storage = upstream().storage_client;
  std::shared_ptr<http::HttpClient> api = upstream().api_client;
};

TEST_F(HttpClientTest, StreamedPutArrivesByteExact) {
  const std::string bytes = client_pattern(64 << 20);
  http::Request put{.method = "PUT",
                    .url = service.presign("PUT", kClientBucket, "big/object.bin")};
  put.headers = {{"content-type", "application/octet-stream"}};
  // A 64 MiB body in 8 MiB chunks, so the upload spans many calls to the source.
  put.body = http::StreamedBody{std::make_shared<ChunkSource>(bytes, 8 << 20), bytes.size()};

  Result<http::Response> reply = await(storage->send(std::move(put)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200) << reply->body;
  const auto stored = service.object(kClientBucket, "big/object.bin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->bytes == bytes);
  const auto logged = service.requests(Endpoint::storage);
  ASSERT_EQ(logged.size(), 1u);
  // With a declared length the transport sends content-length and no chunked transfer-encoding.
  EXPECT_EQ(logged[0].header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(logged[0].header("transfer-encoding"), std::nullopt);
}

TEST_F(HttpClientTest, SpansAreSentFromTheSourcesBufferWhichIsLetGoAfterwards) {
  // 3 MiB plus 5 bytes is twelve full 256 KiB spans followed by a short span of 5 bytes.
  auto bytes = std::make_shared<const std::string>(client_pattern((3 << 20) + 5));
  http::Request put{.method = "PUT", .url = service.presign("PUT", kClientBucket, "spans")};
  put.body = http::StreamedBody{std::make_shared<SpanSource>(bytes, 256 << 10), bytes->size()};
  Result<http::Response> reply = await(storage->send(std::move(put)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(service.object(kClientBucket, "spans")->bytes == *bytes);
  // Nothing of the transfer still holds the buffer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The transport may let go of its last span a little after send() returns, so the count is
  // polled for up to 10 s instead of being read once; a count of 1 means only this test still
  // holds the buffer.
  while (bytes.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bytes.use_count(), 1);
}

TEST_F(HttpClientTest, StreamedBodyMustMatchItsDeclaredLength) {
  struct Case {
    std::size_t declared;
    std::string error;
  } cases[] = {
      {300, "the request body ended after 200 of 300 bytes"},
      {100, "the request body is longer than its declared length"},
  };
  // The source always gives 200 bytes: declaring 300 fails when the source runs dry, and declaring
  // 100 fails once more than 100 bytes have come; in neither case may an object be stored.
  for (const Case& c : cases) {
    http::Request put{.method = "PUT", .url = service.presign("PUT", kClientBucket, "short")};
    put.body =
        http::StreamedBody{std::make_shared<ChunkSource>(client_pattern(200), 64), c.declared};
    Result<http::Response> reply = await(storage->send(std::move(put)));
    ASSERT_FALSE(reply) << c.declared;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(service.object(kClientBucket, "short"));
}

TEST_F(HttpClientTest, GetResumesWithRangeAfterACut) {
  const std::string bytes = client_pattern(1 << 20);
  service.put_object(kClientBucket, "frag/0", bytes);
  // The fake cuts the first GET of this key after 300000 bytes, and only once, so the resumed
  // request gets its whole range.
  service.fault_storage("frag/0", Fault{.cut_after = 300'000, .times = 1}, "GET");
  const std::string url = service.presign("GET", kClientBucket, "frag/0");

  auto first = std::make_shared<CollectSink>();
  Result<http::Response> cut = await(storage->send({.url = url, .sink = first}));
  // The cut GET fails as a whole, yet its sink saw a 200 and kept the 300000 bytes that arrived,
  // which is where the resume starts.
  ASSERT_FALSE(cut);
  EXPECT_EQ(first->status, 200);
  ASSERT_EQ(first->bytes.size(), 300'000u);

  auto rest = std::make_shared<CollectSink>();
  http::Request resume{.url = url, .sink = rest};
  // Asking for byte 300000 to the end of a 1048576-byte object gives a 206 with the range
  // 300000-1048575 of 1048576; the sink takes those bytes, so the response body stays empty.
  resume.headers = {{"range", "bytes=" + std::to_string(first->bytes.size()) + "-"}};
  Result<http::Response> reply = await(storage->send(std::move(resume)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(find_header(reply->headers, "content-range"), "bytes 300000-1048575/1048576");
  EXPECT_TRUE(reply->body.empty());
  EXPECT_TRUE(first->bytes + rest->bytes == bytes);
}

TEST_F(HttpClientTest, ConnectToKeepsThePresignedHostAndPort) {
  const std::string url = service.presign("PUT", kClientBucket, "a/b.txt");
  // The presigned URL names the public storage host; the fixture's transport reaches loopback
  // instead, while the Host header keeps the presigned name.
  ASSERT_TRUE(url.starts_with("https://orvanta-us1.s3.us-east-1.amazonaws.com/a/b.txt?")) << url;
  Result<http::Response> reply =
      await(storage->send({.method = "PUT", .url = url, .body = WipedString("hello")}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200) << reply->body;
  const auto logged = service.requests(Endpoint::storage);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("host"), "orvanta-us1.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(logged[0].header("user-agent"), "OrvantaDesktop/1.0.3 (macos)");
  EXPECT_EQ(logged[0].header("cookie"), std::nullopt);
  EXPECT_EQ(service.object(kClientBucket, "a/b.txt")->bytes, "hello");
}

// Several coroutines on several threads share one client: each streams its own object up and
// back down.
TEST_F(HttpClientTest, ConcurrentTransfersShareTheClient) {
  constexpr int kTransfers = 8;
  asio::thread_pool pool(4);
  std::vector<std::future<Result<std::string>>> done;
  for (int i = 0; i < kTransfers; ++i) {
    const std::string key = "many/" + std::to_string(i);
    std::string bytes = client_pattern((2 << 20) + i * 1000);
    // Each object gets its own size and first byte, so a reply handed to the wrong coroutine would
    // fail the comparison.
    bytes[0] = static_cast<char>(i);
    done.push_back(asio::co_spawn(pool, round_trip(key, std::move(bytes)), asio::use_future));
  }
  for (int i = 0; i < kTransfers; ++i) {
    Result<std::string> back = get_within(std::move(done[i]), "a round trip's result",
                                          [this] { return fixture.last_request(); });
    ASSERT_TRUE(back) << i << ": " << back.error();
    EXPECT_TRUE(*back == service.object(kClientBucket, "many/" + std::to_string(i))->bytes) << i;
    EXPECT_EQ(back->size(), static_cast<std::size_t>((2 << 20) + i * 1000)) << i;
  }
  pool.join();
}

TEST_F(HttpClientTest, CancellingStopsATransfer) {
  // stall makes the fake hold the GET without answering, so only cancellation can end the first
  // case; the second case never gets past the SilentSource's first call.
  service.fault_storage("stalled", Fault{.stall = true}, "GET");
  auto silent = std::make_shared<SilentSource>();
  std::future<void> asked = silent->asked.get_future();
  struct Case {
    std::string name;
    http::Request request;
    std::function<bool()> in_flight;  // true once the transfer is under way
  } cases[] = {
      {"reply never comes",
       {.url = service.presign("GET", kClientBucket, "stalled")},
       [&] { return service.wait_for_requests(Endpoint::storage, "/stalled", 1); }},
      {"body never comes",
       {.method = "PUT",
        .url = service.presign("PUT", kClientBucket, "slow"),
        .body = http::StreamedBody{silent, 10}},
       [&] { return asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }},
  };
  for (Case& c : cases) {
    asio::cancellation_signal signal;
    // The cancellation slot is bound to the future's completion, so emitting on signal cancels
    // send() itself.
    auto reply = asio::co_spawn(io, storage->send(std::move(c.request)),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Waiting until the transfer is under way makes the cancel reach a running request rather than
    // one that has not started.
    EXPECT_TRUE(c.in_flight()) << c.name;
    // A cancellation_signal is not thread-safe, so emit is posted to io, where the coroutine runs,
    // instead of being called from the test's thread.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    Result<http::Response> result =
        get_within(std::move(reply), "the cancelled transfer's end: " + c.name,
                   [this] { return fixture.last_request(); });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "request cancelled") << c.name;
  }
  // The SilentSource's wait was cancelled as well, and the PUT that never got its body left no
  // object behind.
  EXPECT_TRUE(silent->cancelled);
  EXPECT_FALSE(service.object(kClientBucket, "slow"));
}

// The sink's wake-ups wait for bytes to gather only while more are ready to be read: the
// bytes before a pause reach the sink while the server still holds the connection.
TEST_F(HttpClientTest, BytesBeforeAPauseReachTheSinkAtOnce) {
  const std::string bytes = client_pattern(1 << 20);
  service.put_object(kClientBucket, "paused", bytes);
  for (const std::size_t sent : {std::size_t{1000}, std::size_t{300} << 10}) {
    // For each amount, the fake sends that many bytes once and then holds the connection open
    // without closing it.
    service.fault_storage("paused", Fault{.stall_after = sent, .times = 1}, "GET");
    struct Watch : CollectSink {
      std::size_t want = 0;
      std::promise<void> got;
      asio::awaitable<Status> write(std::string_view b) override {
        co_await CollectSink::write(b);
        // Fires when the sink holds exactly the bytes sent before the pause; no more can come
        // before the cancel.
        if (bytes.size() == want) got.set_value();
        co_return Status{};
      }
    };
    auto sink = std::make_shared<Watch>();
    sink->want = sent;
    std::future<void> got = sink->got.get_future();
    asio::cancellation_signal signal;
    http::Request get{.url = service.presign("GET", kClientBucket, "paused"), .sink = sink};
    auto reply = asio::co_spawn(io, storage->send(std::move(get)),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // A guard against a hung test, not a clock.
    EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << sent;
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_FALSE(get_within(std::move(reply), "the cancelled transfer's end", [this] {
      return fixture.last_request();
    })) << sent;
    // The request could end only by cancellation, since the fake holds the connection, and the
    // sink must hold exactly the object's first sent bytes.
    EXPECT_EQ(sink->bytes, bytes.substr(0, sent));
  }
}

constexpr unsigned char kUntouched = 0xAB;  // room memory the transport never wrote

// A sink with memory of its own gets the body straight into it: each room filled from its start
// and, once the body is whole, only as far as reported, a new room asked for when one is full,
// write() taking over once the sink gives none, an error of filled() ending the transfer, and
// an error reply kept in the response without any room asked for.
TEST_F(HttpClientTest, ASinkWithRoomGetsTheBodyInItsOwnMemory) {
  struct RoomSink : CollectSink {
    std::size_t room_bytes = 0;
    int rooms_left = 0;
    std::size_t fail_at = 0;  // filled() fails once this many bytes have come (0: never)
    std::vector<std::vector<unsigned char>> rooms;
    std::vector<std::size_t> reported;  // per room
    std::size_t total = 0;
    // Hands out a room of room_bytes, or at_least when that is larger, pre-filled with kUntouched,
    // until rooms_left runs out; the empty span it gives after that is what makes the transport
    // fall back to write().
    std::span<unsigned char> room(std::size_t at_least) override {
      if (rooms_left == 0) return {};
      --rooms_left;
      rooms.emplace_back(std::max(room_bytes, at_least), kUntouched);
      reported.push_back(0);
      return rooms.back();
    }
    // Adds n to the newest room's count, so reported bytes always belong to the last room handed
    // out; fail_at lets a case stop the transfer partway through the body.
    asio::awaitable<Status> filled(std::size_t n) override {
      reported.back() += n;
      total += n;
      if (fail_at != 0 && total >= fail_at) co_return fail("the sink is full");
      co_return Status{};
    }
    // Joins only the reported part of each room, in order; appending write()'s bytes afterwards
    // should rebuild the body.
    std::string via_rooms() const {
      std::string out;
      for (std::size_t i = 0; i < rooms.size(); ++i) {
        out.append(reinterpret_cast<const char*>(rooms[i].data()), reported[i]);
      }
      return out;
    }
    // Every byte past a room's reported count must still be kUntouched, which shows the transport
    // wrote no further than it reported.
    bool untouched_past_reported() const {
      for (std::size_t i = 0; i < rooms.size(); ++i) {
        for (std::size_t j = reported[i]; j < rooms[i].size(); ++j) {
          if (rooms[i][j] != kUntouched) return false;
        }
      }
      return true;
    }
  };
  struct Case {
    std::string name;
    std::size_t room_bytes;
    int rooms;
    std::size_t fail_at = 0;
    std::string key = "roomy";
    bool several_rooms = false;
    // key "missing" names an absent object so the fake answers 404; several_rooms and writes say
    // whether more than one room and any call to write() are expected.
    bool writes = false;
  };
  const std::string bytes = client_pattern(4 << 20);
  service.put_object(kClientBucket, "roomy", bytes);
  // The first room is 4096 bytes larger than the 4 MiB body, so it takes the whole body; 64 KiB
  // rooms need 64 of them; three 100 KiB rooms take 300 KiB and write() gets the rest.
  const std::vector<Case> cases = {
      {"one room for the whole body", bytes.size() + 4096, 100},
      {"small rooms, one after another", 64 << 10, 1000, 0, "roomy", true},
      {"three rooms, then write()", 100 << 10, 3, 0, "roomy", true, true},
      {"no room at all: write()", 64 << 10, 0, 0, "roomy", false, true},
      {"filled() fails", 64 << 10, 1000, 200 << 10},
      {"an error reply asks for no room", 64 << 10, 1000, 0, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RoomSink>();
    sink->room_bytes = c.room_bytes;
    sink->rooms_left = c.rooms;
    sink->fail_at = c.fail_at;
    Result<http::Response> reply =
        await(storage->send({.url = service.presign("GET", kClientBucket, c.key), .sink = sink}));
    if (c.fail_at != 0) {
      // The transport goes on filling the room while filled() runs, so bytes past those
      // reported may be there once it fails; the room is the sink's again when send() ends.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "the sink is full");
      // After the failure only a prefix is checked: the reported bytes must be the start of the
      // object, however far past them the transport had filled.
      EXPECT_TRUE(bytes.starts_with(sink->via_rooms()));
      continue;
    }
    EXPECT_TRUE(sink->untouched_past_reported());
    if (c.key == "missing") {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 404);
      EXPECT_FALSE(reply->body.empty());
      EXPECT_TRUE(sink->rooms.empty());
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty());
    // Rooms come before write() in the body, so the rooms' bytes followed by the written bytes
    // must rebuild the object.
    EXPECT_TRUE(sink->via_rooms() + sink->bytes == bytes);
    EXPECT_EQ(sink->rooms.size() > 1, c.several_rooms);
    EXPECT_EQ(sink->writes > 0, c.writes);
  }
}

// A stalled connection fails the call once nothing has moved for the low-speed window (1 s
// here; 60 s for storage and 300 s for API calls in the product), both ways, and the request's
// transfer guard is released with it.
TEST_F(HttpClientTest, AStalledConnectionFailsAfterTheLowSpeedWindow) {
  service.fault_storage("stalled", Fault{.stall = true}, "GET");
  // At least 1 byte per second over a 1 s window, so a case that moves nothing fails after about a
  // second; the 20 s wait below only guards against a hang.
  const http::LowSpeedLimit window{1, std::chrono::seconds(1)};
  struct Case {
    std::string name;
    http::Request request;
  } cases[] = {
      {"reply never comes",
       {.url = service.presign("GET", kClientBucket, "stalled"), .low_speed = window}},
      {"body never comes",
       {.method = "PUT",
        .url = service.presign("PUT", kClientBucket, "slow"),
        .body = http::StreamedBody{std::make_shared<SilentSource>(), 10},
        .low_speed = window}},
  };
  for (Case& c : cases) {
    Activity activity;
    auto guarded = [&](http::Request request) -> asio::awaitable<Result<http::Response>> {
      // The guard lives for the whole send, so in_flight back at 0 after the failure shows it was
      // released on the error path, and a non-zero last_seen shows it recorded activity.
      TransferGuard guard(activity, system_clock());
      co_return co_await storage->send(std::move(request));
    };
    auto reply = asio::co_spawn(io, guarded(std::move(c.request)), asio::use_future);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    Result<http::Response> result = reply.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "the connection stalled: under 1 byte/s for 1 s") << c.name;
    EXPECT_EQ(activity.in_flight->load(), 0u) << c.name;
    EXPECT_NE(activity.last_seen->load(), 0u) << c.name;
  }
  EXPECT_FALSE(service.object(kClientBucket, "slow"));
}

// A buffered reply makes room for its announced length once, instead of growing as it comes.
TEST_F(HttpClientTest, ABufferedReplyReservesItsContentLength) {
  const std::string bytes = client_pattern((3 << 20) + 12345);
  service.put_object(kClientBucket, "whole", bytes);
  Result<http::Response> reply =
      await(storage->send({.url = service.presign("GET", kClientBucket, "whole")}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->body == bytes);
  // Capacity exactly equal to the size shows the body was reserved once from content-length rather
  // than grown as bytes arrived.
  EXPECT_EQ(reply->body.capacity(), bytes.size());

  // HEAD announces a length that never comes: nothing is reserved for it.
  Result<http::Response> head = await(
      storage->send({.method = "HEAD", .url = service.presign("HEAD", kClientBucket, "whole")}));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(find_header(head->headers, "content-length"), std::to_string(bytes.size()));
  // A HEAD reply's content-length describes a body that is never sent; a capacity under 1024 shows
  // nothing was reserved for it.
  EXPECT_LT(head->body.capacity(), 1024u);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  service.set_reply("GET", "/api/moved",
                    FakeReply{302, {{"location", service.base_url() + "/api/me"}}, ""});
  Result<http::Response> reply = await(api->send({.url = service.base_url() + "/api/moved"}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(find_header(reply->headers, "location"), service.base_url() + "/api/me");
  // The fake answers 302, and a single logged request shows the client returned the redirect
  // instead of requesting its location.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(HttpClientTest, FailuresAreValues) {
  struct Case {
    std::string name;
    http::Request request;
    std::string error;  // the start of the message
  } cases[] = {
      {"nothing listens", {.url = "https://127.0.0.1:1/x"}, "Failed to connect to 127.0.0.1"},
      {"bad method",
       {.method = "GE T", .url = service.base_url() + "/api/me"},
       "invalid HTTP method"},
      {"header injection",
       {.url = service.base_url() + "/api/me", .headers = {{"x-a", "1\r\nx-b: 2"}}},
       "invalid header x-a"},
      {"not a URL", {.url = "files.orvanta.test/api/me"}, "invalid URL"},
      {"other scheme", {.url = "ftp://files.orvanta.test/x"}, "unsupported URL scheme"},
      {"HEAD with a body",
       {.method = "HEAD", .url = service.base_url() + "/", .body = WipedString("x")},
       "a HEAD request has no body"},
  };
  for (Case& c : cases) {
    Result<http::Response> reply = await(api->send(std::move(c.request)));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
  }
  // The empty log shows that the bad method, the header value with CR LF, the two URL checks and
  // the HEAD with a body are all refused before anything is sent to the fake.
  EXPECT_TRUE(service.requests().empty());
}

// At quit the run time stops while an upload runs: the last owner of the client is then the
// PUT's own coroutine, and the client goes (with its engine thread) while the io_context's
// destruction takes that coroutine apart. Nothing the transfer wakes may be gone by then.
TEST(HttpClientShutdown, TheClientGoesWithTheRunTimeWhileAStreamedPutIsInFlight) {
  ServiceFixture fixture;
  FakeService& service = fixture.service;
  // stall_request_after 0 makes the fake stop reading this PUT's body at once, so the 16 MiB body
  // cannot drain; the other PUT waits on a source that never yields.
  service.fault_storage("stalled", Fault{.stall_request_after = 0}, "PUT");
  service.fault_storage("silent", Fault{.stall = true}, "PUT");
  struct Case {
    std::string name;
    std::string key;
    std::shared_ptr<http::BodySource> source;
    std::size_t length;
  } cases[] = {
      {"storage stops reading", "stalled",
       std::make_shared<ChunkSource>(client_pattern(16 << 20), 1 << 20), 16 << 20},
      {"the body never comes", "silent", std::make_shared<SilentSource>(), 10},
  };
  for (Case& c : cases) {
    auto io = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*io);
    // A private io_context on its own thread, kept running by a work guard, so the test decides
    // when it stops and when it is destroyed.
    std::thread runner([&io] { io->run(); });
    std::shared_ptr<http::HttpClient> client =
        http::make_curl_client({.transport = fixture.transport()}).value();
    http::Request put{.method = "PUT", .url = service.presign("PUT", kClientBucket, c.key)};
    put.body = http::StreamedBody{c.source, c.length};
    // Detached, so once the test drops its own pointer the coroutine frame is the client's other
    // owner.
    asio::co_spawn(*io, client->send(std::move(put)), asio::detached);
    // Waits until the fake has the request, so the PUT is in flight when shutdown starts.
    ASSERT_TRUE(service.wait_for_requests(Endpoint::storage, "/" + c.key, 1)) << c.name;
    // The steps follow quit: drop the test's client, let run() return, stop and join the thread,
    // then destroy io, which takes apart the suspended coroutine and the client with it.
    client.reset();
    work.reset();
    io->stop();
    runner.join();
    io.reset();  // the PUT's coroutine and, with it, the client
    // Neither PUT finished, so nothing is stored; reaching this line without a crash is the main
    // check.
    EXPECT_FALSE(service.object(kClientBucket, c.key)) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::testing
