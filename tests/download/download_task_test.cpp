// The download task against the fake service over real TLS: one matrix of faults, each of
// which must end done with the right bytes, in the fallback to the service's copy, or in the
// error the task names, never done with wrong bytes; then the retries' waits, the resume range,
// the client-log report, folders and cancelling.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "base/data_dirs.h"
#include "base/ids.h"
#include "base/runtime.h"
#include "crypto/fragment_cipher.h"
#include "download/download_route.h"
#include "download/download_task.h"
#include "download/server_copy.h"
#include "fake_service/api_download.h"
#include "fakes/instant_timer.h"
#include "fakes/log_capture.h"
#include "fakes/service_fixture.h"
#include "proxy/url_checks.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Plaintext per fragment: 256 KiB.
constexpr std::size_t kFragment = 256 * 1024;
constexpr std::string_view kNode = "fil_matrix";

std::string content(std::size_t n) {
  std::string out(n, '\0');
  // Deterministic bytes. i * 131 varies each byte and i / 977 shifts the pattern, so misplaced
  // fragments or offsets show. For example, i = 977 gives (127987 + 1) & 0xff = 244.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

std::string sha_of(std::string_view bytes) {
  crypto::Sha256 sha;
  sha.update(bytes);
  // value() throws if hashing failed, which fails the test.
  return sha.finish_hex().value();
}

std::string fragment_path(std::uint32_t sequence) {
  // The storage path the fake records for a fragment: its key after a leading slash.
  return "/" + FakeDownloads::fragment_key(kNode, sequence);  // virtual-host style
}

struct Ended {
  DownloadStatus status;
  std::optional<std::string> staged;     // the staging file's bytes, when one is left
  std::optional<std::string> delivered;  // the saved file's bytes, taken out of Downloads
};

struct TaskFixture {
  // fake and clock are declared before upstream, so both exist when it is built here.
  TaskFixture() : upstream(fake.upstream(clock)) {
    // The session cookie is scoped to the API base. Fragment GETs carry no cookie, as the retries
    // test checks.
    upstream.cookie_jar->set_cookie(
        upstream.base,
        fake.service.issue_session(fake.service.default_user().id) + "; Path=/; Secure");
    // value() throws if the private staging folder cannot be made.
    staging = ensure_private_folder(dirs / "downloads.noindex").value();
    fs::create_directories(downloads);
    fs::create_directories(looks->folder());
  }

  FakeService& service() { return fake.service; }

  // Each call builds a new context. The tight low-speed limits make stalled transfers give up
  // quickly; the cancel tests swap in the real limits.
  DownloadContext context() {
    DownloadContext ctx;
    ctx.upstream = upstream;
    ctx.downloads_folder = downloads;
    ctx.looks = looks;
    ctx.staging_folder = staging;
    // Only presigned S3 URLs pass, so a plan with a foreign URL is refused.
    ctx.url_check = [](std::string_view url) { return is_presigned_s3_url(url); };
    ctx.notify = [this](std::string_view title, std::string_view body) {
      // notify may run on the runtime's threads, so the list is guarded.
      std::lock_guard lock(mutex);
      notes.push_back(std::string(title) + ": " + std::string(body));
    };
    ctx.runtime = &runtime;
    ctx.fragment_buffers = buffers;
    ctx.clock = &clock;
    // The timer records each wait, and the retries test reads them back.
    ctx.timer = &timer;
    ctx.storage_low_speed = {1, std::chrono::seconds(1)};
    ctx.api_low_speed = {1, std::chrono::seconds(1)};
    return ctx;
  }

  Ended run(StartReq req) {
    auto job = std::make_shared<DownloadJob>(clock.monotonic_now());
    const std::string id = new_id();
    // The task runs on a strand of the runtime, and the job lives only in this call.
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               download_task(context(), id, std::move(req), job), asio::use_future);
    // A guard against a hung task, not a clock.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // get() rethrows anything the task threw.
    done.get();
    Ended ended{job->snapshot(), std::nullopt};
    // Whatever is left at the job's staging path. An ended job should leave nothing there.
    const fs::path file = staging_path(staging, id);
    if (fs::exists(file)) ended.staged = read_file(file);
    if (ended.status.state == "done" && ended.status.file_name) {
      const fs::path saved = downloads / *ended.status.file_name;
      if (fs::exists(saved)) {
        ended.delivered = read_file(saved);
        fs::remove(saved);  // the next run of the fixture saves under the same name
      }
    }
    return ended;
  }

  // size defaults to 0. The matrix passes its page_size here.
  StartReq file_request(std::uint64_t size = 0) {
    StartReq req;
    req.node_id = std::string(kNode);
    req.name = "report.bin";
    req.size = size;
    return req;
  }

  ServiceFixture fake;
  ManualClock clock;
  InstantTimer timer{clock};
  Runtime runtime{2, 4};
  std::shared_ptr<BufferPool> buffers = make_fragment_pool();
  Upstream upstream;
  TempDir dirs;
  fs::path staging;
  fs::path downloads = dirs / "Downloads";
  // A preview that shows everything and keeps each copy's guard.
  std::vector<std::shared_ptr<PreviewCopyGuard>> previews;
  // The preview always succeeds and keeps each guard, so preview copies stay.
  std::shared_ptr<Looks> looks =
      std::make_shared<Looks>(dirs / "looks.noindex",
                              [this](const fs::path&, const std::string&,
                                     std::shared_ptr<PreviewCopyGuard> guard) -> Status {
                                std::lock_guard lock(mutex);
                                previews.push_back(std::move(guard));
                                return {};
                              });
  std::mutex mutex;
  std::vector<std::string> notes;
};

// The expected end: done from fragments, done from the service's copy, or an error.
enum class End { client, server, error };

struct MatrixCase {
  std::string name;
  // 3 × 262144 − 1000 = 785432 bytes.
  std::size_t size = 3 * kFragment - 1000;  // three fragments, the last one shorter
  FakePlanOptions plan{};
  FakeCopyOptions copy{};
  std::function<void(FakeService&)> faults;
  End end = End::client;
  std::string message;  // start of client_error (fallback) or error
  bool verified = true;
  std::uint64_t page_size = 0;
};

TEST(DownloadTask, FaultMatrixNeverEndsDoneWithWrongBytes) {
  // Builds a faults function that puts one storage fault on one fragment's key.
  const auto storage = [](std::uint32_t sequence, Fault fault) {
    return [sequence, fault](FakeService& s) {
      s.fault_storage(FakeDownloads::fragment_key(kNode, sequence), fault);
    };
  };
  const std::string plan_path = "/api/download-plan/" + std::string(kNode);
  const std::string copy_path = "/api/download/" + std::string(kNode);
  const FakePlanOptions missing{.missing_sequence = true};
  // A plan that reads well but whose first fragment fails: the copy can be held to its digest
  // and size.
  const FakePlanOptions tampered{.tampered_tag = 0};
  // The prefix that a failed tag on fragment 0 reports.
  const std::string tag_failed = "fragment 0: decryption failed";

  std::vector<MatrixCase> cases = {
      {.name = "AES-256, aad 1"},
      {.name = "AES-128, aad 0", .plan = {.key_bytes = 16, .aad_version = 0}},
      {.name = "listed last to first", .plan = {.reversed = true}},
      {.name = "plan digest in capitals", .plan = {.sha256 = FakeDigest::upper_case}},
      {.name = "plan without digest", .plan = {.sha256 = FakeDigest::empty}, .verified = false},
      {.name = "empty file", .size = 0},
      {.name = "first fragment slow",
       .faults = storage(0, {.delay = std::chrono::milliseconds(300)})},
      {.name = "plan digest wrong",
       .plan = {.sha256 = FakeDigest::wrong},
       .end = End::server,
       .message = "reassembled file failed SHA-256 verification"},
      {.name = "missing sequence",
       .plan = missing,
       .end = End::server,
       .message = "unreadable plan: its fragments"},
      {.name = "missing sequence, no digest",
       .plan = {.sha256 = FakeDigest::empty, .missing_sequence = true},
       .end = End::server,
       .message = "unreadable plan: its fragments",
       .verified = true},
      {.name = "duplicate sequence",
       .plan = {.duplicate_sequence = true},
       .end = End::server,
       .message = "unreadable plan: its fragments"},
      {.name = "count one too many",
       .plan = {.count_offset = 1},
       .end = End::server,
       .message = "unreadable plan: its fragments"},
      {.name = "count one too few",
       .plan = {.count_offset = -1},
       .end = End::server,
       .message = "unreadable plan: its fragments"},
      {.name = "tampered tag",
       .plan = {.tampered_tag = 1},
       .end = End::server,
       .message = "fragment 1: decryption failed (GCM tag mismatch)"},
      {.name = "foreign URL",
       .plan = {.foreign_url = true},
       .end = End::server,
       .message = "plan contains a non-storage URL"},
      {.name = "expired links",
       .plan = {.expired_links = true},
       .end = End::server,
       .message = "fragment GET 403"},
      {.name = "cut, resumed from the wrong start",
       .faults =
           [&](FakeService& s) {
             // Fragment 1 is cut once after 1000 bytes, and its resume starts 7 bytes late. The
             // case must still end done from fragments with the right bytes, so the misplaced
             // range is never stitched in.
             storage(1, {.range_start_shift = 7})(s);
             storage(1, {.cut_after = 1000, .times = 1})(s);
           }},
      // The short read is retried; the resume past the end gets 416 with the real total,
      // which equals the bytes kept, and the tag then vouches for them.
      {.name = "cut, resumed with a larger total",
       .faults =
           [&](FakeService& s) {
             storage(1, {.range_total_extra = 50})(s);
             storage(1, {.cut_after = 1000, .times = 1})(s);
           }},
      {.name = "cut, resume answered whole",
       .faults =
           [&](FakeService& s) {
             // The resume is answered with the whole body; the bytes must not be appended after
             // the 1000 already kept.
             storage(1, {.ignore_range = true})(s);
             storage(1, {.cut_after = 1000, .times = 1})(s);
           }},
      {.name = "cut exactly at the end (chunked)",
       .faults = storage(2, {.cut_after = kFragment, .framing = Framing::chunked, .times = 1})},
      {.name = "stall mid-body", .faults = storage(0, {.stall_after = 5000, .times = 1})},
      // Past the fetch limit of 16, fetches take the buffers of written fragments.
      {.name = "more fragments than run at once, a late one cut",
       .size = 20 * kFragment - 1000,
       .faults = storage(18, {.cut_after = 1000, .times = 1})},
      {.name = "endless body",
       .faults = storage(0, {.framing = Framing::chunked, .endless = true}),
       .end = End::server,
       .message = "fragment body longer than"},
      {.name = "503 storm that ends", .faults = storage(1, {.status = 503, .times = 3})},
      {.name = "503 storm",
       .faults = storage(1, {.status = 503}),
       .end = End::server,
       .message = "fragment GET 503"},
      {.name = "plan refused",
       .faults = [plan_path](FakeService& s) { s.fault_api(plan_path, {.status = 404}); },
       .end = End::server},
      {.name = "plan not JSON",
       .faults =
           [plan_path](FakeService& s) {
             // The body stops partway through the JSON.
             s.set_reply("GET", plan_path, FakeReply{200, {}, "{\"key\": \"c2VjcmV0\", oops"});
           },
       .end = End::server,
       .message = "unreadable plan: not a download plan"},
      // The service's copy, after the in-app path failed.
      {.name = "copy digest wrong",
       .plan = tampered,
       .copy = {.digest = FakeDigest::wrong},
       .end = End::error,
       .message = "Server copy failed SHA-256 verification"},
      {.name = "copy digest in capitals",
       .plan = tampered,
       .copy = {.digest = FakeDigest::upper_case},
       .end = End::server,
       .message = tag_failed},
      {.name = "copy chunked, checked by the plan",
       .plan = tampered,
       .copy = {.digest = FakeDigest::empty, .framing = Framing::chunked},
       .end = End::server,
       .message = tag_failed},
      {.name = "copy cut by a clean close, plan digest",
       .plan = tampered,
       .copy = {.digest = FakeDigest::empty, .framing = Framing::close, .truncate_to = 5000},
       .end = End::error,
       .message = "Server copy failed SHA-256 verification"},
      {.name = "copy cut by a clean close, plan size only",
       .plan = {.sha256 = FakeDigest::empty, .tampered_tag = 0},
       .copy = {.digest = FakeDigest::empty, .framing = Framing::close, .truncate_to = 5000},
       .end = End::error,
       .message = "Download interrupted: 5000 of"},
      {.name = "copy cut by a clean close, page size",
       .copy = {.digest = FakeDigest::empty, .framing = Framing::close, .truncate_to = 5000},
       .faults = [plan_path](FakeService& s) { s.fault_api(plan_path, {.status = 404}); },
       .end = End::error,
       .message = "Download interrupted: 5000 of",
       .page_size = 3 * kFragment - 1000},
      {.name = "copy stalls",
       .plan = tampered,
       .faults = [copy_path](FakeService& s) { s.fault_api(copy_path, {.stall_after = 5000}); },
       .end = End::error,
       .message = "Download interrupted: the connection stalled"},
      {.name = "copy endless",
       .plan = tampered,
       .copy = {.digest = FakeDigest::empty},
       .faults =
           [copy_path](FakeService& s) {
             s.fault_api(copy_path, {.framing = Framing::chunked, .endless = true});
           },
       .end = End::error,
       .message = "Download interrupted: more than the file's"},
      {.name = "copy 503 storm",
       .plan = tampered,
       .faults = [copy_path](FakeService& s) { s.fault_api(copy_path, {.status = 503}); },
       .end = End::error,
       .message = "scripted failure"},
  };

  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fixture, so faults, the pool and the staging folder never carry over.
    TaskFixture t;
    const std::string bytes = content(c.size);
    FakePlanOptions plan = c.plan;
    // The fragment size is forced, so each case's size maps onto a known number of fragments.
    plan.fragment_size = kFragment;
    t.service().downloads().add_file(std::string(kNode), bytes, plan, c.copy);
    if (c.faults) c.faults(t.service());

    const Ended ended = t.run(t.file_request(c.page_size));
    const DownloadStatus& s = ended.status;
    if (s.state == "done") {
      // The one thing that must never happen: done with bytes that are not the file's.
      ASSERT_TRUE(ended.delivered.has_value());
      // Byte-for-byte comparison with the file the fake serves.
      EXPECT_TRUE(*ended.delivered == bytes);
      EXPECT_FALSE(ended.staged.has_value()) << "a saved download leaves no staging file";
      EXPECT_EQ(s.sha256, sha_of(bytes));
      EXPECT_EQ(s.file_name, "report.bin");
    } else {
      EXPECT_FALSE(ended.staged.has_value()) << "an ended job leaves no staging file";
    }
    switch (c.end) {
      case End::client:
        EXPECT_EQ(s.state, "done");
        EXPECT_EQ(s.mode, "client");
        EXPECT_EQ(s.verified, c.verified);
        EXPECT_FALSE(s.client_error);
        // total counts ciphertext, which is the plaintext plus a 16-byte tag per fragment. For
        // 785432 bytes: (785432 + 262143) / 262144 = 3 fragments, so 785432 + 48 = 785480. An
        // empty file totals 0.
        EXPECT_EQ(s.total, c.size + 16 * ((c.size + kFragment - 1) / kFragment));
        break;
      case End::server:
        EXPECT_EQ(s.state, "done");
        EXPECT_EQ(s.mode, "server");
        EXPECT_EQ(s.verified, c.verified);
        // With no message, the plan was refused outright, so the copy is the plain path and no
        // client error is kept.
        if (c.message.empty()) {
          EXPECT_EQ(s.stage, "save");
          EXPECT_FALSE(s.client_error);
        } else {
          ASSERT_TRUE(s.client_error);
          // client_error keeps why the fragment path failed, although the copy saved the file.
          EXPECT_TRUE(s.client_error->starts_with(c.message)) << *s.client_error;
        }
        break;
      case End::error:
        EXPECT_EQ(s.state, "error");
        ASSERT_TRUE(s.error);
        EXPECT_TRUE(s.error->starts_with(c.message)) << *s.error;
        // An ended error never reports verified.
        EXPECT_FALSE(s.verified);
        break;
    }
  }
}

TEST(DownloadTask, RetriesWaitWithJitterAndResumeFromTheBytesKept) {
  TaskFixture t;
  const std::string bytes = content(2 * kFragment);
  t.service().downloads().add_file(std::string(kNode), bytes, {.fragment_size = kFragment});
  const std::string key = FakeDownloads::fragment_key(kNode, 0);
  t.service().fault_storage(key, {.status = 503, .times = 2});
  t.service().fault_storage(key, {.cut_after = 1000, .times = 1});

  // The first GET, with no Range, is cut after 1000 bytes. The later ones, through the two 503s,
  // ask only for the rest from byte 1000.
  const Ended ended = t.run(t.file_request());
  EXPECT_EQ(ended.status.state, "done");
  EXPECT_EQ(ended.status.mode, "client");

  // There is one wait before each retry: three retries for four GETs.
  const auto waits = t.timer.waits();
  ASSERT_EQ(waits.size(), 3u);
  const int bases[] = {400, 800, 1600};
  for (int i = 0; i < 3; ++i) {
    // The bases double, 400, 800 and 1600 ms, and jitter adds less than 300 ms to each.
    EXPECT_GE(waits[i].count(), bases[i]) << i;
    EXPECT_LT(waits[i].count(), bases[i] + 300) << i;
  }
  const auto gets = t.service().requests(Endpoint::storage, fragment_path(0));
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_FALSE(gets[0].header("range"));
  EXPECT_EQ(gets[1].header("range").value_or(""), "bytes=1000-");  // kept after the cut
  EXPECT_EQ(gets[3].header("range").value_or(""), "bytes=1000-");
  // Storage GETs never carry the session cookie.
  EXPECT_FALSE(gets[0].header("cookie"));
}

// Fragment 0 is fetched first and alone, so the writer can start at once: its first attempt
// stalls, and no other fragment is asked for until its retry has brought it.
TEST(DownloadTask, TheFirstFragmentComesAloneBeforeTheOthers) {
  TaskFixture t;
  const std::string bytes = content(6 * kFragment);
  t.service().downloads().add_file(std::string(kNode), bytes, {.fragment_size = kFragment});
  t.service().fault_storage(FakeDownloads::fragment_key(kNode, 0), {.stall = true, .times = 1});
  const Ended ended = t.run(t.file_request());
  EXPECT_EQ(ended.status.state, "done");
  EXPECT_EQ(ended.status.mode, "client");
  EXPECT_TRUE(ended.delivered == bytes);
  const auto gets = t.service().requests(Endpoint::storage);
  // Seven GETs: fragment 0's stalled attempt, its retry, then fragments 1 to 5.
  ASSERT_EQ(gets.size(), 7u);
  EXPECT_EQ(gets[0].path(), fragment_path(0));
  // The first two requests are both fragment 0, so nothing else was asked for while it stalled.
  EXPECT_EQ(gets[1].path(), fragment_path(0));
}

// The blocks fragments were fetched into stay with the pool for the next job, wiped, no more
// of them than ran at once, and the next job fetches into the same memory.
TEST(DownloadTask, FragmentBlocksServeTheNextJobWiped) {
  TaskFixture t;
  const std::string bytes = content(3 * kFragment - 1000);
  t.service().downloads().add_file(std::string(kNode), bytes, {.fragment_size = kFragment});
  // Takes free blocks of the plan's capacity, up to kFragmentKeepCount, checks that each is
  // zeroed, notes its address, and returns the addresses sorted for std::includes.
  const auto kept_blocks = [&t] {
    // Every kept block serves a fragment of the plan's size (no block is under it, none is
    // twice it).
    std::vector<FragmentBuffer> blocks;
    for (std::size_t i = 0; i < kFragmentKeepCount && t.buffers->free_buffers() > 0; ++i) {
      blocks.push_back(FragmentBuffer::take(*t.buffers, fragment_capacity(kFragment)));
    }
    // The pool is empty now, so every kept block served that capacity.
    EXPECT_EQ(t.buffers->free_buffers(), 0u);
    std::vector<const unsigned char*> memory;
    for (auto& b : blocks) {
      const auto room = b.room();
      EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](unsigned char c) { return c == 0; }));
      memory.push_back(b.data());
    }
    // Destroying the FragmentBuffers returns them to the pool.
    blocks.clear();  // back to the pool
    std::sort(memory.begin(), memory.end());
    return memory;
  };
  ASSERT_TRUE(t.run(t.file_request()).delivered == bytes);
  const auto first = kept_blocks();
  EXPECT_GE(first.size(), 1u);
  // Three fragments give a fetch limit of three, so at most three blocks were ever in use.
  EXPECT_LE(first.size(), 3u);  // the fetch limit of three fragments

  ASSERT_TRUE(t.run(t.file_request()).delivered == bytes);
  const auto second = kept_blocks();
  EXPECT_LE(second.size(), 3u);
  // Every address from the first job is among the second's, so the same memory was reused.
  EXPECT_TRUE(std::includes(second.begin(), second.end(), first.begin(), first.end()));
}

// A block an earlier job of far larger fragments left is let go when the job starts, so only
// blocks of the job's own size are kept beside it.
TEST(DownloadTask, AJobLetsGoTheBlocksOfAnEarlierJobOfOtherSizes) {
  TaskFixture t;
  const std::string bytes = content(3 * kFragment - 1000);
  t.service().downloads().add_file(std::string(kNode), bytes, {.fragment_size = kFragment});
  // The temporary goes at once and leaves one free block sized for fragments eight times larger.
  FragmentBuffer::take(*t.buffers, fragment_capacity(8 * kFragment));  // kept when it goes
  // That block is the pool's only free memory before the job runs.
  ASSERT_EQ(t.buffers->free_bytes(), fragment_capacity(8 * kFragment));
  ASSERT_TRUE(t.run(t.file_request()).delivered == bytes);
  EXPECT_GE(t.buffers->free_buffers(), 1u);
  // Each kept block serves the plan's fragments: none is more than twice their size.
  EXPECT_LE(t.buffers->free_bytes(), t.buffers->free_buffers() * 2 * fragment_capacity(kFragment));
}

TEST(DownloadTask, ReportsAFailedReassemblyButNotARefusedPlan) {
  TaskFixture t;
  // A failed tag on fragment 0 makes the fragment path fail, so the service's copy saves the file.
  t.service().downloads().add_file(std::string(kNode), content(kFragment * 2),
                                   {.fragment_size = kFragment, .tampered_tag = 0});
  StartReq req = t.file_request(2 * kFragment);
  req.name = "a/b.bin";
  const Ended ended = t.run(req);
  EXPECT_EQ(ended.status.state, "done");
  EXPECT_EQ(ended.status.stage, "save");
  // The '/' becomes '_' in the saved name, while the report below keeps the raw name.
  EXPECT_EQ(ended.status.file_name, "a_b.bin");
  // The report may arrive after the task ends, so the test waits for it.
  ASSERT_TRUE(t.service().wait_for_requests(Endpoint::api, "/api/client-log", 1));
  const auto report = t.service().requests(Endpoint::api, "/api/client-log").front();
  EXPECT_EQ(report.body.value_or(""),
            "{\"client\":\"desktop\",\"error\":\"fragment 0: decryption failed (GCM tag "
            "mismatch)\",\"events\":[],\"file\":\"fil_matrix\",\"name\":\"a/b.bin\",\"size\":" +
                std::to_string(2 * kFragment) + "}");
  const auto copies = t.service().requests(Endpoint::api, "/api/download/fil_matrix");
  ASSERT_EQ(copies.size(), 1u);
  // A save asks for the copy with purpose=download, and a look uses purpose=look.
  EXPECT_EQ(copies[0].target, "/api/download/fil_matrix?purpose=download");

  TaskFixture refused;
  refused.service().downloads().add_file(std::string(kNode), content(10));
  refused.service().fault_api("/api/download-plan/" + std::string(kNode), {.status = 404});
  StartReq look = refused.file_request();
  look.look = true;
  EXPECT_EQ(refused.run(look).status.mode, "server");
  EXPECT_EQ(refused.service().requests(Endpoint::api, "/api/download/fil_matrix")[0].target,
            "/api/download/fil_matrix?purpose=look");
  // A plan refused outright is not reported.
  EXPECT_TRUE(refused.service().requests(Endpoint::api, "/api/client-log").empty());
}

TEST(DownloadTask, AFolderComesAsTheServicesArchive) {
  TaskFixture t;
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"},
                                                                  {"b/c.txt", "gamma"}};
  t.service().downloads().add_folder("fld_1", files);
  StartReq req;
  req.node_id = "fld_1";
  req.name = "Reports";
  req.folder = true;
  const Ended ended = t.run(req);
  EXPECT_EQ(ended.status.state, "done");
  EXPECT_EQ(ended.status.mode, "server");
  // Both files, one of them in a subfolder, are counted, and no plan is asked for a folder.
  EXPECT_EQ(ended.status.files_included, 2u);
  EXPECT_TRUE(ended.status.verified);
  EXPECT_TRUE(ended.delivered == zip_archive(files));
  EXPECT_TRUE(t.service().requests(Endpoint::api, "/api/download-plan/fld_1").empty());
}

TEST(DownloadTask, ACopyNothingVouchesForIsDoneButNotVerified) {
  TaskFixture t;
  const std::string bytes = content(5000);
  t.service().downloads().add_file(std::string(kNode), bytes, {},
                                   {.digest = FakeDigest::empty, .framing = Framing::close});
  t.service().fault_api("/api/download-plan/" + std::string(kNode), {.status = 404});
  const Ended ended = t.run(t.file_request());
  // No digest and a close-framed body with no size to hold it to, so the save is done but not
  // verified.
  EXPECT_EQ(ended.status.state, "done");
  EXPECT_FALSE(ended.status.verified);
  EXPECT_TRUE(ended.delivered == bytes);
}

TEST(DownloadTask, RefusedCopiesEndInTheServicesWords) {
  struct Case {
    FakeReply reply;
    std::string error;
    std::uint16_t status;
  } cases[] = {
      {{409, {{"content-type", "application/json"}}, "{\"error\":\"Checked out by Kim\"}"},
       "Checked out by Kim",
       409},
      {{500, {}, "<html>oops</html>"}, "Server download failed (HTTP 500)", 500},
  };
  // A JSON error body is passed on in the service's words, and anything else gets a generic text
  // with the status. Both keep the HTTP status and notify exactly once.
  for (const Case& c : cases) {
    TaskFixture t;
    t.service().fault_api("/api/download-plan/" + std::string(kNode), {.status = 404});
    t.service().set_reply("GET", "/api/download/" + std::string(kNode), c.reply);
    const Ended ended = t.run(t.file_request());
    EXPECT_EQ(ended.status.state, "error");
    EXPECT_EQ(ended.status.error, c.error);
    EXPECT_EQ(ended.status.http_status, c.status);
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_EQ(t.notes[0], "Download failed: " + c.error);
  }
}

// The cancel's reply comes once the task and its fetches have ended, so nothing of the job
// (a transfer, a frame holding the HTTP clients) outlives the fixture.
TEST(DownloadTask, CancelStopsTheTaskAndRemovesItsPartFile) {
  TaskFixture t;
  t.service().downloads().add_file(std::string(kNode), content(3 * kFragment),
                                   {.fragment_size = kFragment});
  // Fragment 2 stalls on every attempt.
  t.service().fault_storage(FakeDownloads::fragment_key(kNode, 2), {.stall = true});
  Downloads jobs(
      [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return "/home/robin";
        return std::nullopt;
      },
      [] { return std::nullopt; });
  DownloadContext ctx = t.context();
  ctx.storage_low_speed = http::kStorageLowSpeed;  // the stall holds until the cancel
  const std::string id = start_download(jobs, ctx, t.file_request());
  // The task has reached fragment 2, so its staging file exists.
  ASSERT_TRUE(t.service().wait_for_requests(Endpoint::storage, fragment_path(2), 1));
  EXPECT_TRUE(fs::exists(staging_path(t.staging, id)));

  Request del;
  del.method = "DELETE";
  del.path = "/__download/" + id;
  // get() blocks until the 204, which comes only after the task and its fetches have ended.
  auto reply =
      asio::co_spawn(t.runtime.executor(), handle_download(DownloadRouteContext{jobs, ctx}, del),
                     asio::use_future)
          .get();
  EXPECT_EQ(reply.status, 204);
  // The staging file is removed and the job is gone from the table.
  EXPECT_FALSE(fs::exists(staging_path(t.staging, id)));
  EXPECT_EQ(jobs.size(), 0u);
}

TEST(DownloadTask, ACancelIsACancelWhereverItLands) {
  const std::string plan_path = "/api/download-plan/" + std::string(kNode);
  const std::string copy_path = "/api/download/" + std::string(kNode);
  struct Case {
    const char* label;
    std::function<void(FakeService&)> faults;
    Endpoint waits_at;
    std::string path;
  } cases[] = {
      {"a stalled fragment",
       [](FakeService& s) {
         s.fault_storage(FakeDownloads::fragment_key(kNode, 2), {.stall = true});
       },
       Endpoint::storage, fragment_path(2)},
      {"the plan request", [&](FakeService& s) { s.fault_api(plan_path, {.stall = true}); },
       Endpoint::api, plan_path},
      {"the service's copy after a refused plan",
       [&](FakeService& s) {
         s.fault_api(plan_path, {.status = 404});
         s.fault_api(copy_path, {.stall_after = 5000});
       },
       Endpoint::api, copy_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TaskFixture t;
    t.service().downloads().add_file(std::string(kNode), content(3 * kFragment),
                                     {.fragment_size = kFragment});
    c.faults(t.service());
    DownloadContext ctx = t.context();
    ctx.storage_low_speed = http::kStorageLowSpeed;  // the stalls hold until the cancel
    ctx.api_low_speed = http::kApiLowSpeed;
    LogCapture log;
    auto job = std::make_shared<DownloadJob>(t.clock.monotonic_now());
    const std::string id = new_id();
    asio::cancellation_signal signal;
    const auto strand = asio::make_strand(t.runtime.executor());
    // Binding the slot to the completion token lets signal cancel the running coroutine.
    auto done = asio::co_spawn(strand, download_task(ctx, id, t.file_request(), job),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(t.service().wait_for_requests(c.waits_at, c.path, 1));
    // The signal is emitted on the task's own strand.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    // A guard against a hung task, not a clock.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A cancel ends the task without an exception escaping.
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(job->snapshot().state, "cancelled");
    EXPECT_EQ(job->snapshot().error, std::nullopt);
    // A cancel is not a failure: no notification, and no WARN or ERROR line below.
    EXPECT_TRUE(t.notes.empty()) << t.notes.front();
    for (const std::string& line : log.messages()) {
      EXPECT_FALSE(line.starts_with("WARN") || line.starts_with("ERROR")) << line;
    }
    // Wherever the cancel lands, the staging file is removed.
    EXPECT_FALSE(fs::exists(staging_path(t.staging, id)));
  }
}

}  // namespace
}  // namespace orvanta::testing
