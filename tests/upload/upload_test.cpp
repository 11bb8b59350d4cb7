// The /__upload routes through route_request, against the TLS storage fake: the start checks,
// offsets, the round trip and its digest, and storage that refuses, stalls or goes quiet.
#include "upload/upload.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "fakes/log_capture.h"
#include "upload/upload_fixture.h"

namespace orvanta::testing {
namespace {

// 5 GiB is 5 × 1024³ = 5,368,709,120 bytes. A start at exactly this size is accepted, and one byte
// more is answered 413.
constexpr std::uint64_t kFiveGiB = 5'368'709'120;

TEST_F(UploadTest, StartBodies) {
  const std::string good = url("a.bin");
  // The cases also show the order of the start checks. The bad URL that is also too big gets 403,
  // not 413, so the URL is judged before the size.
  struct Case {
    const char* label;
    std::string body;
    int status;
    std::string error;  // empty: started
  } cases[] = {
      {"exactly 5 GiB", nlohmann::json{{"url", good}, {"size", kFiveGiB}}.dump(), 200, ""},
      {"one byte more", nlohmann::json{{"url", good}, {"size", kFiveGiB + 1}}.dump(), 413,
       "Files over 5 GB can't be uploaded from the desktop app yet"},
      {"a bad URL that is also too big",
       nlohmann::json{{"url", "https://example.com/x?X-Amz-Signature=1"}, {"size", kFiveGiB + 1}}
           .dump(),
       403, "only presigned storage URLs are allowed"},
      {"plain http", nlohmann::json{{"url", "http" + good.substr(5)}, {"size", 1}}.dump(), 403,
       "only presigned storage URLs are allowed"},
      {"not JSON", "size=1", 400, "bad upload request"},
      {"no url", R"({"size":1})", 400, "bad upload request"},
      {"no size", nlohmann::json{{"url", good}}.dump(), 400, "bad upload request"},
      {"a negative size", nlohmann::json{{"url", good}, {"size", -1}}.dump(), 400,
       "bad upload request"},
      {"a fractional size", nlohmann::json{{"url", good}, {"size", 1.5}}.dump(), 400,
       "bad upload request"},
      {"a content type that is no text",
       nlohmann::json{{"url", good}, {"size", 1}, {"content_type", 5}}.dump(), 400,
       "bad upload request"},
      {"CR LF in the content type",
       nlohmann::json{{"url", good}, {"size", 1}, {"content_type", "text/plain\r\nx-a: b"}}.dump(),
       400, "bad upload request"},
      {"NUL in the content type",
       nlohmann::json{{"url", good}, {"size", 1}, {"content_type", std::string("a\0b", 3)}}.dump(),
       400, "bad upload request"},
      {"a tab in the content type",
       nlohmann::json{{"url", good}, {"size", 1}, {"content_type", "text/plain;\tq=1"}}.dump(), 400,
       "bad upload request"},
      {"DEL in the content type",
       nlohmann::json{{"url", good}, {"size", 1}, {"content_type", "text\x7f"}}.dump(), 400,
       "bad upload request"},
      {"unknown keys ignored",
       nlohmann::json{{"url", good}, {"size", 3}, {"content_type", "text/plain"}, {"x", 1}}.dump(),
       200, ""},
  };
  // Each body goes through the real route. A started job is cancelled at once, so it cannot linger
  // until a later start sweeps it.
  for (const Case& c : cases) {
    const Reply reply = t.route("POST", "/__upload", c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    if (c.error.empty()) {
      const nlohmann::json body = json_of(reply);
      // A started job's id is 32 characters. The chunk size the page is told is 8,388,608 bytes (8
      // MiB), which is what the fixture's default Uploads::Options give.
      EXPECT_EQ(body.value("id", std::string()).size(), 32u) << c.label;
      EXPECT_EQ(body.value("chunk_size", 0), 8388608) << c.label;
      EXPECT_EQ(cancel(body.value("id", std::string())).status, 204) << c.label;
    } else {
      // The whole body is compared as dumped text, so a refusal carries only the error key and
      // nothing else.
      EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump()) << c.label;
    }
  }
}

// Every malformed query gets the same 400 "missing offset". These include an empty value, a bare
// '+', a sign, 2^64 which overflows 64 bits, trailing letters, percent-encoding that is not
// decoded, and no offset pair at all.
TEST_F(UploadTest, Offsets) {
  const std::string id = started("offsets.bin", 10);
  const std::string missing = R"({"error":"missing offset"})";
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"offset=", 400, missing},   {"offset=+", 400, missing},
      {"offset=-1", 400, missing}, {"offset=18446744073709551616", 400, missing},  // 2^64
      {"offset=1a", 400, missing}, {"offset=%30", 400, missing},
      {"other=0", 400, missing},   {"", 400, missing},
      {"x=1&offset=+0", 204, ""},  // the first pair named offset, with its '+'
  };
  // The loop relies on these 400s leaving the job where it was. Only the last case is accepted,
  // and its 5 bytes move the expected offset from 0 to 5.
  for (const Case& c : cases) {
    const Reply reply = t.route("PUT", "/__upload/" + id + "?" + c.query, "abcde");
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  // A well-formed offset out of step cancels the job.
  const Reply wrong = t.route("PUT", "/__upload/" + id + "?offset=+4", "fghij");
  // Offset 4 is well formed but not the expected 5. The job is cancelled, so its status is 404 and
  // even the right offset now meets "unknown or expired upload".
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body, R"({"error":"upload out of step: expected offset 5, got 4"})");
  EXPECT_EQ(status(id).status, 404);
  EXPECT_EQ(chunk(id, 5, "fghij").body, R"({"error":"unknown or expired upload"})");
}

TEST_F(UploadTest, ChunksStreamIntoOnePutWithItsDigest) {
  LogCapture logs;
  // The size is 3 MiB + 17 bytes. In 1 MiB steps this gives four chunks, at offsets 0, 1, 2 and 3
  // MiB, and substr clips the last one to 17 bytes.
  const std::string bytes = pattern(3 * 1024 * 1024 + 17);
  const std::string id = started("up/file.pdf", bytes.size(), "application/pdf");
  const std::size_t step = 1024 * 1024;
  for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
    const Reply r = chunk(id, offset, bytes.substr(offset, step));
    ASSERT_EQ(r.status, 204) << r.body;
  }
  const Reply st = status(id);
  EXPECT_EQ(st.body, nlohmann::json({{"sent", bytes.size()}, {"size", bytes.size()}}).dump());

  const Reply done = finish(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done)["status"], 200);
  EXPECT_EQ(json_of(done)["sha256"], sha256_hex(bytes));
  const auto object = service.object(kStageBucket, "up/file.pdf");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->bytes, bytes);
  EXPECT_EQ(object->content_type, "application/pdf");
  // The PUT declares the full declared size as its content-length, although the bytes reached the
  // host in pieces. The page's cookies are not passed on to storage.
  EXPECT_EQ(header_value(object->put_headers, "content-length"), std::to_string(bytes.size()));
  EXPECT_FALSE(header_value(object->put_headers, "cookie"));
  // All four chunks went into a single storage request.
  EXPECT_EQ(service.requests(Endpoint::storage).size(), 1u);  // one PUT for every chunk

  // A successful finish removes the job, so both a status query and a second finish are 404.
  EXPECT_EQ(status(id).status, 404);  // the job is gone
  EXPECT_EQ(finish(id).status, 404);
  EXPECT_TRUE(
      logs.contains("upload " + id + ": started, " + std::to_string(bytes.size()) + " bytes"));
  EXPECT_TRUE(logs.contains("upload " + id + ": stored (200)"));
}

TEST_F(UploadTest, EmptyFilesAndChunksThatDoNotFit) {
  // Nothing to send: finish at once stores an empty object.
  const std::string empty = started("empty.txt", 0);
  const Reply done = finish(empty);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json_of(done)["sha256"], sha256_hex(""));
  ASSERT_TRUE(service.object(kStageBucket, "empty.txt"));
  EXPECT_EQ(service.object(kStageBucket, "empty.txt")->size, 0u);

  // An empty chunk and a 6-byte chunk against a 5-byte declared size are refused alike, and either
  // one cancels the job.
  for (const std::string& bytes : {std::string(), std::string("123456")}) {
    const std::string id = started("short.txt", 5);
    const Reply r = chunk(id, 0, bytes);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"chunk is empty or runs past the declared size"})");
    EXPECT_EQ(status(id).status, 404);  // cancelled
  }

  // A finish short of the size stops the PUT: storage keeps nothing under the key.
  const std::string partial = started("partial.txt", 10);
  ASSERT_EQ(chunk(partial, 0, "abc").status, 204);
  // With 3 of 10 bytes sent, finish answers 409 and stops the PUT. No object is stored under the
  // key.
  const Reply early = finish(partial);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, R"({"error":"upload incomplete: sent 3 of 10 bytes"})");
  EXPECT_FALSE(service.object(kStageBucket, "partial.txt"));
}

// Storage refuses after reading 1 MiB of a 64 MiB upload. The loop stops at the first chunk that
// is not answered 204.
TEST_F(UploadTest, StorageRefusesMidUpload) {
  // Storage reads 1 MiB, answers 403 AccessDenied and closes while chunks are still coming.
  service.fault_storage("refused.bin", Fault{.refuse_after = 1024 * 1024});
  const std::size_t step = 1024 * 1024;
  const std::uint64_t size = 64 * step;
  const std::string id = started("refused.bin", size);
  Reply last;
  std::uint64_t offset = 0;
  for (; offset < size; offset += step) {
    last = chunk(id, offset, pattern(step));
    if (last.status != 204) break;
  }
  EXPECT_EQ(last.status, 502);
  EXPECT_EQ(last.body, R"({"error":"storage PUT 403 AccessDenied"})");
  // The offset at the stop is short of the size. This shows that the refusal reached a chunk reply
  // before every chunk was sent, not only at finish.
  EXPECT_LT(offset, size);
  EXPECT_EQ(status(id).status, 404);
  EXPECT_FALSE(service.object(kStageBucket, "refused.bin"));
}

TEST_F(UploadTest, FinishReportsStoragesRefusal) {
  service.fault_storage("late.bin", Fault{.status = 403});
  const std::string id = started("late.bin", 4);
  ASSERT_EQ(chunk(id, 0, "abcd").status, 204);
  const Reply done = finish(id);
  EXPECT_EQ(done.status, 502);
  // When finish reports the refusal, it adds storage's status (403). The chunk's refusal above
  // carries only the error text.
  EXPECT_EQ(done.body, R"({"error":"storage PUT 403 AccessDenied","status":403})");
}

// These method and path pairs are all answered "method not allowed". None of them removes the job,
// as the find afterwards shows.
TEST_F(UploadTest, UnknownRoutesAndMethods) {
  const std::string id = started("m.bin", 1);
  const std::string not_allowed = R"({"error":"method not allowed"})";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/__upload"},
           {"PUT", "/__upload"},
           {"POST", "/__upload/" + id},
           {"GET", "/__upload/" + id + "/finish"},
           {"POST", "/__upload/" + id + "/other"},
           {"POST", "/__upload/" + id + "/finish/x"}}) {
    EXPECT_EQ(t.route(method, path).body, not_allowed) << method << " " << path;
  }
  // Cancelling an id that does not exist still answers 204. A status query for one answers with an
  // error instead.
  EXPECT_EQ(cancel("nothing-like-an-id").status, 204);
  EXPECT_EQ(status("nothing").body, R"({"error":"unknown or expired upload"})");
  EXPECT_TRUE(t.app.uploads->find(id));
  EXPECT_EQ(cancel(id).status, 204);
}

// The same URL twice: two jobs, two PUTs.
TEST_F(UploadTest, SameUrlTwiceGivesTwoJobs) {
  const std::string key = "twice.bin";
  const std::string u = url(key);
  const std::string body = nlohmann::json{{"url", u}, {"size", 2}}.dump();
  const std::string a = json_of(t.route("POST", "/__upload", body)).value("id", "");
  const std::string b = json_of(t.route("POST", "/__upload", body)).value("id", "");
  // Both starts use the same body, yet each gets its own id. Each finish then makes its own PUT,
  // so storage sees two requests.
  ASSERT_NE(a, b);
  ASSERT_EQ(chunk(a, 0, "aa").status, 204);
  ASSERT_EQ(chunk(b, 0, "bb").status, 204);
  EXPECT_EQ(finish(a).status, 200);
  EXPECT_EQ(finish(b).status, 200);
  EXPECT_EQ(service.requests(Endpoint::storage).size(), 2u);
}

// Storage ends a request body that stays idle (400 RequestTimeout). When the page's next
// chunk is late the host ends the PUT first, and the chunk gets an error the page retries on;
// the same link then takes the whole file.
TEST_F(UploadTest, ALatePageChunkEndsThePutWithARetryableError) {
  LogCapture logs;
  const std::string first(5, 'a');
  const std::string second(5, 'b');
  const std::string body = nlohmann::json{{"url", url("slow.bin")}, {"size", 10}}.dump();
  const std::string id = json_of(t.route("POST", "/__upload", body)).value("id", "");
  ASSERT_EQ(chunk(id, 0, first).status, 204);
  const std::shared_ptr<UploadJob> job = t.app.uploads->find(id);
  ASSERT_TRUE(job);
  // The PUT waits for the next chunk on the test's clock: each turn moves it past the wait,
  // whenever the wait began.
  ASSERT_TRUE(eventually([&] {
    t.clock.advance_ms(15'000);
    return job->page_too_slow.load();
  }));

  // A chunk that comes after the flag is answered 409 with kPageTooSlow and retry true. The job is
  // gone by then and nothing has been stored.
  const Reply late = chunk(id, 5, second);
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(json_of(late).value("error", ""), kPageTooSlow);
  EXPECT_TRUE(json_of(late).value("retry", false));
  EXPECT_EQ(status(id).status, 404);
  EXPECT_TRUE(logs.contains("upload " + id + ": ended, the page's next chunk came too late"));
  EXPECT_FALSE(service.object(kStageBucket, "slow.bin")) << "no part of the file is stored";

  // A new start with the same body, and so the same presigned URL, takes both chunks in time and
  // stores the whole 10 bytes.
  const std::string again = json_of(t.route("POST", "/__upload", body)).value("id", "");
  ASSERT_EQ(chunk(again, 0, first).status, 204);
  ASSERT_EQ(chunk(again, 5, second).status, 204);
  const Reply done = finish(again);
  EXPECT_EQ(done.status, 200) << done.body;
  ASSERT_TRUE(service.object(kStageBucket, "slow.bin"));
  EXPECT_EQ(service.object(kStageBucket, "slow.bin")->bytes, first + second);
}

// A chunk that keeps the page waiting less than the limit changes nothing, and once every
// byte is sent the finish may come as late as it likes.
TEST_F(UploadTest, ChunksInTimeAndALateFinishStoreTheFile) {
  const std::string id = started("steady.bin", 6);
  ASSERT_EQ(chunk(id, 0, "abc").status, 204);
  // A 14 s gap between chunks leaves the PUT running.
  t.clock.advance_ms(14'000);
  ASSERT_EQ(chunk(id, 3, "def").status, 204);
  // Every byte is already sent here, so a finish 60 s later still stores the file.
  t.clock.advance_ms(60'000);
  const Reply done = finish(id);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(service.object(kStageBucket, "steady.bin")->bytes, "abcdef");
}

TEST_F(UploadTest, IdleJobsAreSweptByTheNextStart) {
  LogCapture logs;
  const std::string old = started("old.bin", 10);
  // Only a start sweeps idle jobs. "fresh" is started here at exactly 600 s.
  t.clock.advance(600);
  const std::string fresh = started("fresh.bin", 10);
  // The old job survives because it has been idle exactly 600 s, not more.
  EXPECT_EQ(status(old).status, 200);  // 600 s is not more than 600 s
  t.clock.advance(1);
  // "newer" is cancelled at once. It is there only to run the sweep at 601 s, which removes "old",
  // keeps "fresh" and logs the cleanup.
  const std::string newer = started("newer.bin", 10);
  cancel(newer);
  EXPECT_EQ(status(old).status, 404);
  EXPECT_EQ(status(fresh).status, 200);
  EXPECT_TRUE(logs.contains("upload " + old + ": abandoned, cleaned up"));
  cancel(fresh);
}

}  // namespace
}  // namespace orvanta::testing
