// Encrypted uploads end to end against the TLS fake, whose finalising decrypts every stored
// fragment and checks the digest: the round trip (and its download through the download task),
// the storage fault matrix, back-offs, link renewal, a second finish, cancelling, dropped files,
// the sweep, saved edits and the finalize batches.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/data_dirs.h"
#include "base/ids.h"
#include "download/download_task.h"
#include "ingest/ingest_fragment.h"
#include "fakes/log_capture.h"
#include "ingest/ingest_fixture.h"
#include "proxy/url_checks.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Uploads bytes as one file in 1 MiB chunks and finishes it; the finish reply.
struct Uploaded {
  // Ingest job id, used in the /__ingest routes, in status and in cancel.
  std::string id;
  // Storage-side id that names the fragment keys and the plaintext the fake decrypts on
  // finalising.
  std::string file_id;
  // The reply to the finish request, kept so callers can check its status and body.
  Reply finish;
};

// Adds helpers on top of IngestTest that run a whole upload and then check the result against the
// fake service's stored fragments and decrypted plaintext.
class IngestTransferTest : public IngestTest {
 protected:
  // Runs the whole path: start, send every byte, finish. The faults hook runs between start and
  // send, and is optional.
  Uploaded upload(const std::string& bytes,
                  const std::function<void(const std::string&)>& faults = {}) {
    auto [id, file_id] = started(bytes.size());
    // Faults are keyed by fragment key, which needs the file id. That id exists only after the
    // start, and the fault must be registered before send_all, or the first PUT of the faulted
    // fragment would go through clean.
    if (faults) faults(file_id);
    // A 204 only means the bytes were taken; the fragments may still be on their way when finish
    // is called.
    const Reply sent = send_all(id, bytes);
    EXPECT_EQ(sent.status, 204) << sent.body;
    return {id, file_id, finish(id)};
  }
  // The finish succeeded and the fake decrypted exactly these bytes.
  void expect_secured(const Uploaded& u, const std::string& bytes, const std::string& label = {}) {
    EXPECT_EQ(u.finish.status, 200) << label << u.finish.body;
    const nlohmann::json body = json_of(u.finish);
    // The digest in the finish reply must be that of the plaintext sent, not of the ciphertext
    // stored.
    EXPECT_EQ(body.value("sha256", ""), sha256_hex(bytes)) << label;
    // A finished upload answers with a new node whose id carries the "fil_" prefix.
    EXPECT_TRUE(body["node"].value("id", "").starts_with("fil_")) << label;
    // plaintext() is the fake's decryption of every stored fragment, so a match shows every
    // fragment was sealed and stored in order.
    EXPECT_EQ(service.uploads().plaintext(u.file_id), bytes) << label;
    // A secured upload must not have been abandoned on the storage side as well.
    EXPECT_FALSE(abandoned(u.file_id)) << label;
  }
  // Only fragment_size is set. The other FakeUploadOptions fields take their default member
  // values, so this also clears any options set earlier, such as aad_version.
  void set_fragment_size(std::size_t n) {
    service.uploads().set_options(FakeUploadOptions{.fragment_size = n});
  }
};

TEST_F(IngestTransferTest, RoundTripDownloadsAndVerifies) {
  // 2 MiB + 12345 bytes at the 1 MiB fragment size shown below gives three fragments: two full
  // ones and a last one of 12345 bytes.
  const std::string bytes = pattern(2 * kMiB + 12345);
  const Uploaded u = upload(bytes);
  expect_secured(u, bytes);
  EXPECT_EQ(status(u.id).status, 404);  // the job is gone once secured
  // Every permit the fragments took is back once the finish returns.
  EXPECT_EQ(t.app.ingest->fragment_budget().available(), Ingest::kFragmentBudget);

  // The stored fragments carry only ciphertext.
  const auto object = service.object(kUploadBucket, fragment_key(u.file_id, 0));
  ASSERT_TRUE(object);
  // Fragment 0 holds exactly 1 MiB of plaintext plus one authentication tag, so sealing adds
  // kTagBytes per fragment and nothing else.
  EXPECT_EQ(object->bytes.size(), kMiB + crypto::kTagBytes);
  // The first 64 plaintext bytes must not appear anywhere in the stored object.
  EXPECT_EQ(object->bytes.find(bytes.substr(0, 64)), std::string::npos);

  // The new node downloads through the download task and verifies.
  TempDir dirs;
  // The download task takes its whole environment from this context, built here from the same app,
  // clock and timer as the upload.
  DownloadContext ctx;
  ctx.upstream = t.app.upstream;
  ctx.downloads_folder = dirs.path() / "Downloads";
  fs::create_directories(ctx.downloads_folder);
  // ensure_private_folder returns an optional-like result; value() throws if the staging folder
  // could not be made, which fails the test.
  ctx.staging_folder = ensure_private_folder(dirs.path() / "staging").value();
  // Only presigned S3 URLs are let through, so the download must go by the storage link the fake
  // hands out.
  ctx.url_check = [](std::string_view url) { return is_presigned_s3_url(url); };
  // Notifications are ignored here.
  ctx.notify = [](std::string_view, std::string_view) {};
  ctx.runtime = &t.runtime;
  ctx.clock = &t.clock;
  ctx.timer = &timer;
  StartReq req;
  req.node_id = json_of(u.finish)["node"].value("id", "");
  req.name = "report.bin";
  req.size = bytes.size();
  // The job records progress and its final state; snapshot() below reads it once the task ends.
  auto job = std::make_shared<DownloadJob>(t.clock.monotonic_now());
  // The task runs on a strand of the test runtime; use_future turns its completion into a
  // std::future.
  auto done = asio::co_spawn(asio::make_strand(t.runtime.executor()),
                             download_task(ctx, new_id(), req, job), asio::use_future);
  // Bounded by 60 s of real time, so a download that hangs fails instead of blocking the suite.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // get() rethrows any exception that escaped the coroutine.
  done.get();
  const DownloadStatus end = job->snapshot();
  EXPECT_EQ(end.state, "done") << end.error.value_or("");
  // The download must take the "client" mode, finish verified and carry the same digest the upload
  // reported.
  EXPECT_EQ(end.mode, "client");
  EXPECT_TRUE(end.verified);
  EXPECT_EQ(end.sha256, sha256_hex(bytes));
  // The file lands under the requested name in the downloads folder, byte for byte.
  EXPECT_EQ(read_file(ctx.downloads_folder / "report.bin"), bytes);
}

// Covers a zero-byte upload, then a non-empty one, both while the fake seals with AAD version 0.
TEST_F(IngestTransferTest, EmptyFileAndAadZero) {
  // Both uploads in this test run with 1 MiB fragments and AAD version 0.
  service.uploads().set_options(FakeUploadOptions{.fragment_size = kMiB, .aad_version = 0});
  auto [id, file_id] = started(0);
  const Reply done = finish(id);
  ASSERT_EQ(done.status, 200) << done.body;
  // Even an empty file stores fragment 0, as a tag over zero bytes of plaintext.
  EXPECT_EQ(service.object(kUploadBucket, fragment_key(file_id, 0))->bytes.size(),
            crypto::kTagBytes);
  EXPECT_EQ(service.uploads().plaintext(file_id), "");
  // kMiB + 7 bytes makes two fragments, the second of 7 bytes, so a non-empty multi-fragment
  // upload is checked under AAD version 0 too.
  const std::string bytes = pattern(kMiB + 7);
  expect_secured(upload(bytes), bytes);
}

// Each case faults only the PUT of fragment 1. Retryable faults must still end secured; the others
// must fail the finish with a 502 that names the fragment, and abandon the file.
TEST_F(IngestTransferTest, FaultMatrixEndsSecuredOrWithItsError) {
  struct Case {
    const char* label;
    Fault fault;
    std::string error;  // empty: secured
  } cases[] = {
      {"503 three times", {.status = 503, .times = 3}, ""},
      {"RequestTimeout", {.status = 400, .s3_code = "RequestTimeout", .times = 2}, ""},
      {"cut connection", {.cut_request_after = 300'000, .times = 1}, ""},
      {"stalled storage", {.stall_request_after = 100'000, .times = 1}, ""},
      {"answers early with 403", {.refuse_after = 1024, .times = 1}, ""},
      {"400 without a retried code",
       {.status = 400, .s3_code = "BadDigest"},
       "storage refused fragment 1 (400 BadDigest)"},
      {"a code that is no code",
       {.status = 400, .s3_code = std::string(65, 'A')},
       "storage refused fragment 1 (400)"},
      {"AccessDenied after the renewal",
       {.status = 403, .s3_code = "AccessDenied"},
       "storage refused fragment 1 (403 AccessDenied)"},
  };
  // 2 MiB + 100 bytes gives three fragments, so the faulted fragment 1 is a full middle one with a
  // fragment on each side.
  const std::string bytes = pattern(2 * kMiB + 100);
  for (const Case& c : cases) {
    const Uploaded u = upload(bytes, [&](const std::string& file_id) {
      // The hook runs after start and before any byte is sent, so the fault is in place for the
      // first try of fragment 1.
      service.fault_storage(fragment_key(file_id, 1), c.fault, "PUT");
    });
    if (c.error.empty()) {
      expect_secured(u, bytes, c.label);
    } else {
      // A refused fragment turns the finish into a 502 carrying exactly the error string and
      // status, nothing more.
      EXPECT_EQ(u.finish.status, 502) << c.label;
      EXPECT_EQ(json_of(u.finish), nlohmann::json({{"error", c.error}, {"status", 502}}))
          << c.label;
      // No plaintext can be decrypted for the file, since at least one fragment never reached
      // storage.
      EXPECT_FALSE(service.uploads().plaintext(u.file_id)) << c.label;
      // Abandoning happens after the reply, so it is polled for.
      EXPECT_TRUE(eventually([&] { return abandoned(u.file_id); })) << c.label;
    }
    // Clears the case's fault so it cannot reach the next case's upload.
    service.clear_faults();
  }
}

// One fragment meets four 503s in a row. It must back off with doubling waits and still be counted
// once in the job's totals.
TEST_F(IngestTransferTest, StormBacksOffAndCountsTheFragmentOnce) {
  // 4 MiB fragments make the 1 MiB file a single fragment 0, so every recorded wait belongs to
  // that one fragment.
  set_fragment_size(4 * kMiB);
  const std::string bytes = pattern(kMiB);
  auto [id, file_id] = started(bytes.size());
  service.fault_storage(fragment_key(file_id, 0), {.status = 503, .times = 4}, "PUT");
  ASSERT_EQ(send_all(id, bytes).status, 204);
  const std::shared_ptr<IngestJob> job = t.app.ingest->find(id);
  // stored counts plaintext bytes and reaches the file size only once the fragment is finally
  // stored.
  ASSERT_TRUE(eventually([&] { return job->stored.load() == bytes.size(); }));
  // uploaded counts sealed bytes, 1 MiB plus one tag, once; the four failed tries add nothing.
  EXPECT_EQ(job->uploaded.load(), bytes.size() + crypto::kTagBytes);
  const std::vector<milliseconds> waits = timer.waits();
  ASSERT_GE(waits.size(), 4u);
  // The floors double from 400 ms. The check below lets each wait run up to 10% over its floor:
  // the third wait must fall between 1600 and 1760 ms.
  const milliseconds floors[] = {milliseconds(400), milliseconds(800), milliseconds(1600),
                                 milliseconds(3200)};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(waits[i], floors[i]) << i;
    EXPECT_LE(waits[i], floors[i] * 11 / 10) << i;
  }
  // The status route's "uploaded" reports plaintext bytes, unlike job->uploaded, which includes
  // the tag.
  EXPECT_EQ(json_of(status(id)).value("uploaded", 0u), bytes.size());
  expect_secured({id, file_id, finish(id)}, bytes);
}

// Links that expire while a job runs are renewed in one request, and that request serves every
// fragment that met the expired links.
TEST_F(IngestTransferTest, LinksExpiredMidJobAreRenewedOnceForAllFragments) {
  const std::string bytes = pattern(4 * kMiB);
  auto [id, file_id] = started(bytes.size());
  // The first chunk fills fragment 0, which is stored under the original links before they expire.
  ASSERT_EQ(chunk(id, 0, bytes.substr(0, kMiB)).status, 204);
  const std::shared_ptr<IngestJob> job = t.app.ingest->find(id);
  ASSERT_TRUE(eventually([&] { return job->stored.load() == kMiB; }));
  service.expire_presigned_urls();
  // One chunk completes three fragments at once; all three meet the expired links.
  ASSERT_EQ(chunk(id, kMiB, bytes.substr(kMiB)).status, 204);
  expect_secured({id, file_id, finish(id)}, bytes);
  // Exactly one renewal request, although three fragments failed on expired links.
  EXPECT_EQ(requests_to("/api/upload-plans/renew"), 1u);
}

// A renewal reply that is malformed fails the fragment. The error names both the 403 and what was
// wrong with the renewed links.
TEST_F(IngestTransferTest, BadRenewalsFailTheFragment) {
  struct Case {
    const char* label;
    FakeUploadOptions options;
    std::string error;
  } cases[] = {
      {"one entry short",
       {.renew_short = true},
       "storage refused fragment 0 (403); renewed links don't match the plan"},
      {"a duplicate sequence",
       {.renew_duplicate = true},
       "storage refused fragment 0 (403); bad renewed link"},
  };
  for (const Case& c : cases) {
    // Replaces the fake's options for this case, so each case has only its own renewal flaw set.
    service.uploads().set_options(c.options);
    // kMiB + 1 bytes makes two fragments, and both meet the expired links.
    const std::string bytes = pattern(kMiB + 1);
    auto [id, file_id] = started(bytes.size());
    // Expired before any byte is sent, so the very first PUT of each fragment is refused.
    service.expire_presigned_urls();
    ASSERT_EQ(send_all(id, bytes).status, 204);
    const Reply done = finish(id);
    EXPECT_EQ(done.status, 502) << c.label;
    // The first error kept may be either fragment's; both carry the same renewal failure.
    const std::string error = json_of(done).value("error", "");
    // Either fragment's error is accepted; the part after "; " is the renewal reason, which must
    // match in both forms.
    EXPECT_TRUE(error == c.error || error == "storage refused fragment 1 (403); " +
                                                 c.error.substr(c.error.find("; ") + 2))
        << c.label << ": " << error;
  }
}

// A finish sent while another finish on the same job is still waiting for its fragments is refused
// with 409, and the first one still ends secured.
TEST_F(IngestTransferTest, ASecondFinishIsRefusedWhileTheFirstWaits) {
  const std::string bytes = pattern(kMiB + 10);
  auto [id, file_id] = started(bytes.size());
  // A single 400 ms delay on fragment 1's PUT keeps the first finish waiting long enough for the
  // second to arrive.
  service.fault_storage(fragment_key(file_id, 1), {.delay = milliseconds(400), .times = 1}, "PUT");
  ASSERT_EQ(send_all(id, bytes).status, 204);
  // finish_later returns at once with a future, so the test can act while the finish waits.
  std::future<Reply> first = finish_later(id);
  const std::shared_ptr<IngestJob> job = t.app.ingest->find(id);
  // Waits for the job to mark itself finishing, so the second finish cannot overtake the first.
  ASSERT_TRUE(eventually([&] { return job->finishing.load(); }));
  const Reply second = finish(id);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"upload is already finishing"})");
  // The refusal does not disturb the first finish, which still secures the file.
  expect_secured({id, file_id, first.get()}, bytes);
}

// A cancel that comes while the finish waits for a fragment wins and abandons the file. Once the
// finalize request is on its way, the cancel is refused.
TEST_F(IngestTransferTest, ACancelDuringTheFinishWinsOnlyUntilTheFinishFinalises) {
  const std::string bytes = pattern(kMiB + 10);
  struct Case {
    const char* label;
    bool finalising;  // else the finish still waits for a fragment
  } cases[] = {{"waiting for a fragment", false}, {"finalising", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [id, file_id] = started(bytes.size());
    // Each case gets its own closed latch, so whichever request it holds waits until the test
    // opens it.
    const std::shared_ptr<Latch> latch = service.latches().closed(c.label);
    if (c.finalising) {
      // One case holds the finalize call and the other holds fragment 1's PUT, putting the finish
      // at a different stage.
      service.fault_api("/api/finalize-plans", {.hold = latch, .times = 1}, "POST");
    } else {
      service.fault_storage(fragment_key(file_id, 1), {.hold = latch, .times = 1}, "PUT");
    }
    ASSERT_EQ(send_all(id, bytes).status, 204);
    // Both cases share one fake, so the count taken before finishing tells apart this case's
    // finalize request.
    const std::size_t finalizes = requests_to("/api/finalize-plans");
    std::future<Reply> finishing = finish_later(id);
    if (c.finalising) {
      // Wait until the held finalize request has reached the fake before cancelling.
      ASSERT_TRUE(service.wait_for_requests(Endpoint::api, "/api/finalize-plans", finalizes + 1));
      const Reply refused = cancel(id);
      EXPECT_EQ(refused.status, 409);
      EXPECT_EQ(refused.body, R"({"error":"upload is already finishing"})");
      // Releases the held finalize call; the finish then completes as if no cancel had been tried.
      latch->open();
      expect_secured({id, file_id, finishing.get()}, bytes);
    } else {
      ASSERT_TRUE(eventually([&] { return t.app.ingest->find(id)->finishing.load(); }));
      // The cancel is taken while the finish still waits for fragment 1.
      EXPECT_EQ(cancel(id).status, 204);
      const Reply finished = finishing.get();
      // The waiting finish answers 409 "cancelled" rather than finishing.
      EXPECT_EQ(finished.status, 409);
      EXPECT_EQ(finished.body, R"({"error":"cancelled"})");
      EXPECT_TRUE(eventually([&] { return abandoned(file_id); }));
      // Opened last, only to release the PUT still held inside the fake.
      latch->open();
    }
  }
}

// The service takes 400 s to finalise: longer than the host waits on a quiet connection and than
// its 180 s of retries. The try that stalled may have secured the file, so the next one is made
// all the same, under the same file id, and finds it: the finish answers the one node, and the
// page has no reason to upload the file again.
TEST_F(IngestTransferTest, AFinalizeLongerThanTheStallLimitEndsWithOneFile) {
  // The app's Ingest is rebuilt with these options before the job starts, so this job runs under
  // them.
  IngestOptions options = quick_options();
  options.api_low_speed = {1, std::chrono::seconds(5)};  // ample time to move the clock first
  t.app.ingest = std::make_shared<Ingest>(options);
  const std::string bytes = pattern(3000);
  auto [id, file_id] = started(bytes.size());
  ASSERT_EQ(send_all(id, bytes).status, 204);
  // Holds only the first finalize call; later tries are answered at once.
  const std::shared_ptr<Latch> slow = service.latches().closed("slow finalize");
  service.fault_api("/api/finalize-plans", {.hold = slow, .times = 1}, "POST");
  std::future<Reply> finishing = finish_later(id);
  ASSERT_TRUE(service.wait_for_requests(Endpoint::api, "/api/finalize-plans", 1));
  // Moves the test clock 400 s while the first finalize call is still held inside the fake.
  t.clock.advance_ms(400'000);  // while the service works on it
  const Reply done = finishing.get();
  // The first, held call is released only after the finish has already answered, through a later
  // try.
  slow->open();
  expect_secured({id, file_id, done}, bytes);
  // At least one more finalize try followed the stalled one.
  EXPECT_GE(requests_to("/api/finalize-plans"), 2u);
  // The fake holds one node by that name, so the repeated tries under the same file id did not
  // make a second file.
  EXPECT_EQ(service.api_state()
                .nodes_where([](const FakeNode& n) { return n.name == "report.bin"; })
                .size(),
            1u);
}

// Cancelling a job whose fragment PUTs are stuck gives back every permit those fragments held,
// abandons the file and removes the job.
TEST_F(IngestTransferTest, CancelGivesTheBudgetBackAndAbandons) {
  const std::string bytes = pattern(3 * kMiB);
  auto [id, file_id] = started(bytes.size());
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Every one of the three fragments stalls partway, so all three stay in flight holding their
    // permits.
    service.fault_storage(fragment_key(file_id, i), {.stall_request_after = 1000}, "PUT");
  }
  ASSERT_EQ(send_all(id, bytes).status, 204);
  Semaphore& budget = t.app.ingest->fragment_budget();
  // At 1 MiB a fragment holds two permits, so three stalled fragments hold six.
  EXPECT_EQ(budget.available(), Ingest::kFragmentBudget - 3 * 2);
  EXPECT_EQ(cancel(id).status, 204);
  // The permits come back only after the stuck PUTs are stopped, so it is polled for.
  EXPECT_TRUE(eventually([&] { return budget.available() == Ingest::kFragmentBudget; }));
  EXPECT_TRUE(eventually([&] { return abandoned(file_id); }));
  // The cancelled job is gone from the status route.
  EXPECT_EQ(status(id).status, 404);
}

// A dropped file is read and uploaded by the host. A file rewritten after its drop is refused with
// kFileChanged and its job is removed.
TEST_F(IngestTransferTest, FromDiskReadsTheDroppedFileAndRefusesAChangedOne) {
  TempDir dir;
  const std::string bytes = pattern(2 * kMiB + 3);
  const fs::path file = dir.path() / "movie.mov";
  write_file(file, bytes);
  // Registers the path with the fake drag source, then asks /__drop for the file by name; the
  // reply's first file id is the source for from-disk.
  auto dropped = [&] {
    drag.drop({file.string()});
    const Reply r = t.route("POST", "/__drop", nlohmann::json{{"names", {"movie.mov"}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["files"][0].value("id", "");
  };
  auto from_disk = [&](const std::string& id, const std::string& source) {
    return t.route("POST", "/__ingest/" + id + "/from-disk",
                   nlohmann::json{{"source", source}}.dump());
  };

  const std::string source = dropped();
  auto [id, file_id] = started(bytes.size());
  // A source id that was never registered is answered 404.
  EXPECT_EQ(from_disk(id, "nope").status, 404);
  // 202 means the read was accepted and runs in the background; progress shows as "sent" in the
  // status.
  ASSERT_EQ(from_disk(id, source).status, 202);
  ASSERT_TRUE(eventually([&] { return json_of(status(id)).value("sent", 0u) == bytes.size(); }));
  expect_secured({id, file_id, finish(id)}, bytes);

  const std::string again = dropped();
  // Same size, different bytes, so the refusal cannot rest on the size alone.
  write_file(file, pattern(bytes.size(), 'b'));  // same size, rewritten
  auto [changed, changed_file] = started(bytes.size());
  // The drop is registered first, then the file is rewritten, then the read is asked for, so the
  // change falls between drop and read.
  const Reply refused = from_disk(changed, again);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json_of(refused).value("error", ""), kFileChanged);
  // A refused read also ends the job.
  EXPECT_EQ(status(changed).status, 404);
  EXPECT_TRUE(eventually([&] { return abandoned(changed_file); }));
}

// Dropped files must upload whether a fragment is smaller, the same size or larger than the
// reader's reads.
TEST_F(IngestTransferTest, FromDiskReadsEachFragmentIntoItsBufferWhateverItsSize) {
  TempDir dir;
  const std::string bytes = pattern(4 * kMiB + 5, 'c');
  const fs::path file = dir.path() / "scan.tif";
  write_file(file, bytes);
  // Fragments as large as the reader's reads, larger (several reads each) and smaller.
  for (const std::size_t fragment : {kMiB, 3 * kMiB, kMiB / 2}) {
    // Set before the drop and start, so the whole job runs with this fragment size.
    set_fragment_size(fragment);
    drag.drop({file.string()});
    const Reply drop = t.route("POST", "/__drop", nlohmann::json{{"names", {"scan.tif"}}}.dump());
    ASSERT_EQ(drop.status, 200) << drop.body;
    const std::string source = json_of(drop)["files"][0].value("id", "");
    auto [id, file_id] = started(bytes.size());
    const Reply reading = t.route("POST", "/__ingest/" + id + "/from-disk",
                                  nlohmann::json{{"source", source}}.dump());
    ASSERT_EQ(reading.status, 202) << reading.body;
    ASSERT_TRUE(eventually([&] { return json_of(status(id)).value("sent", 0u) == bytes.size(); }))
        << fragment;
    // The fragment size is passed as the label, so a failure names the size that broke.
    expect_secured({id, file_id, finish(id)}, bytes, std::to_string(fragment));
    // Every fragment's share of the budget and its buffer came back (kept for the next).
    EXPECT_TRUE(eventually([&] {
      // mapped equal to free means every buffer the pool mapped is back in it, none still held by
      // a fragment.
      return t.app.ingest->fragment_budget().available() == Ingest::kFragmentBudget &&
             t.app.ingest->fragment_buffers().mapped_bytes() ==
                 t.app.ingest->fragment_buffers().free_bytes();
    })) << fragment;
  }
}

// The reader hashes each fragment as it reads it, in pieces; with the whole budget free and
// with less than two fragments' shares left (each read waits for its share, which the fragments
// before it hold), every fragment is read once and the digest reads the file in order.
TEST_F(IngestTransferTest, FromDiskReadsWithinTheBudgetLeft) {
  TempDir dir;
  const std::string bytes = pattern(12 * kMiB + 7, 'r');
  const fs::path file = dir.path() / "tape.raw";
  write_file(file, bytes);
  // 12 MiB + 7 bytes in 3 MiB fragments gives four full fragments and a fifth of 7 bytes.
  set_fragment_size(3 * kMiB);  // 4 permits a fragment
  Semaphore& budget = t.app.ingest->fragment_budget();
  // Runs first with the whole budget free, then with only 6 permits left, fewer than two
  // fragments' 4 each.
  for (const std::size_t left : {Ingest::kFragmentBudget, std::size_t{6}}) {
    std::optional<Permits> others;
    // try_acquire holds the rest of the budget in others until it is reset, leaving exactly left
    // permits for the job.
    if (left < Ingest::kFragmentBudget) others = budget.try_acquire(Ingest::kFragmentBudget - left);
    drag.drop({file.string()});
    const Reply drop = t.route("POST", "/__drop", nlohmann::json{{"names", {"tape.raw"}}}.dump());
    ASSERT_EQ(drop.status, 200) << drop.body;
    auto [id, file_id] = started(bytes.size());
    const Reply reading =
        t.route("POST", "/__ingest/" + id + "/from-disk",
                nlohmann::json{{"source", json_of(drop)["files"][0].value("id", "")}}.dump());
    ASSERT_EQ(reading.status, 202) << reading.body;
    ASSERT_TRUE(eventually([&] { return json_of(status(id)).value("sent", 0u) == bytes.size(); }))
        << left;
    expect_secured({id, file_id, finish(id)}, bytes, std::to_string(left));
    // The held permits go back before the check, or the budget could never read full.
    others.reset();
    EXPECT_TRUE(eventually([&] {
      return budget.available() == Ingest::kFragmentBudget &&
             t.app.ingest->fragment_buffers().mapped_bytes() ==
                 t.app.ingest->fragment_buffers().free_bytes();
    })) << left;
  }
}

// Each fragment's PUT starts before its read and sends what has been read so far. A try cut
// half-way is made again from the bytes already sealed; and when the file changes before its
// last fragment is read, that fragment is never finished: storage gets no object for it, and the
// job ends with the change, once.
TEST_F(IngestTransferTest, FromDiskSendsWhileItReadsAndFinishesNoFragmentOfAChangedFile) {
  TempDir dir;
  const std::string bytes = pattern(2 * kMiB + 300'009, 'd');
  const fs::path file = dir.path() / "clip.mp4";
  write_file(file, bytes);
  // 2 MiB + 300009 bytes gives fragments of 1 MiB, 1 MiB and 300009 bytes.
  set_fragment_size(kMiB);  // 2 permits a fragment, 3 fragments
  auto from_disk = [&](const std::string& id) {
    drag.drop({file.string()});
    const Reply drop = t.route("POST", "/__drop", nlohmann::json{{"names", {"clip.mp4"}}}.dump());
    EXPECT_EQ(drop.status, 200) << drop.body;
    return t.route("POST", "/__ingest/" + id + "/from-disk",
                   nlohmann::json{{"source", json_of(drop)["files"][0].value("id", "")}}.dump());
  };

  // The same fault is put on fragments 0 and 2, the first fragment and the short last one, each
  // for a single try.
  const std::pair<const char*, Fault> faults[] = {
      {"cut connection", {.cut_request_after = 300'000, .times = 1}},
      {"answers early with 403", {.refuse_after = 1024, .times = 1}},
  };
  // Each case is a fresh job; once its fault has been met, the file must still end secured.
  for (const auto& [label, fault] : faults) {
    auto [id, file_id] = started(bytes.size());
    service.fault_storage(fragment_key(file_id, 0), fault, "PUT");
    service.fault_storage(fragment_key(file_id, 2), fault, "PUT");
    ASSERT_EQ(from_disk(id).status, 202) << label;
    ASSERT_TRUE(eventually([&] { return json_of(status(id)).value("sent", 0u) == bytes.size(); }))
        << label;
    expect_secured({id, file_id, finish(id)}, bytes, label);
    // Faults are cleared so the next case starts from clean storage behaviour.
    service.clear_faults();
  }

  // Only one fragment's share is left, and the first fragment's PUT is held: the reader waits
  // for the next fragment's share while the file is rewritten. Only the last read checks.
  Semaphore& budget = t.app.ingest->fragment_budget();
  // Leaves two permits, one 1 MiB fragment's share; the rest is held until others is reset.
  std::optional<Permits> others = budget.try_acquire(Ingest::kFragmentBudget - 2);
  auto [id, file_id] = started(bytes.size());
  LogCapture log;
  const std::shared_ptr<Latch> latch = service.latches().closed("first fragment");
  // Holds the first PUT, so fragment 0 keeps its share and the reader must wait for a later share.
  service.fault_storage(fragment_key(file_id, 0), {.hold = latch, .times = 1}, "PUT");
  ASSERT_EQ(from_disk(id).status, 202);
  // held() reaching 1 shows the first PUT is parked at the latch before the file is touched.
  ASSERT_TRUE(eventually([&] { return latch->held() == 1; }));
  {
    // in together with out opens the file without truncating it, so writing "X" changes the first
    // byte in place and keeps the size.
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << "X";
  }
  // Taken before the latch opens, so the job can be watched directly while its fragments finish.
  const std::shared_ptr<IngestJob> job = t.app.ingest->find(id);
  ASSERT_TRUE(job);
  latch->open();
  // Watched in the job itself: the status route would cancel the job, and so stop its PUTs.
  ASSERT_TRUE(eventually([&] { return job->error() && job->running.load() == 0; }));
  EXPECT_EQ(job->error(), kFileChanged);
  // The status route then reports the same error.
  EXPECT_EQ(json_of(status(id)).value("error", ""), kFileChanged);
  others.reset();
  // All permits return once the held ones are given back and the failed job lets go of its own.
  EXPECT_TRUE(eventually([&] { return budget.available() == Ingest::kFragmentBudget; }));
  // Fragment 1 is still stored, since only the last read checks for a change.
  EXPECT_TRUE(service.object(kUploadBucket, fragment_key(file_id, 1)));
  // The last fragment is never finished, so storage holds no object for it.
  EXPECT_FALSE(service.object(kUploadBucket, fragment_key(file_id, 2)));
  // A fragment whose read stopped is not tried again.
  EXPECT_TRUE(log.contains("fragment 2: the read stopped"));
  // The absence of the "on try" form shows the stopped fragment was not tried again.
  EXPECT_FALSE(log.contains("fragment 2: the read stopped on try"));
}

// A page chunk stays in the request body it came in until its fragment is cut, and is then
// copied once, into the fragment's buffer.
TEST_F(IngestTransferTest, APageChunkStaysInItsRequestBodyUntilItIsCut) {
  // One 2 MiB fragment, so the first 1 MiB chunk stays pending until the second chunk completes
  // it.
  set_fragment_size(2 * kMiB);
  const std::string bytes = pattern(2 * kMiB, 'm');
  auto [id, file_id] = started(bytes.size());
  // Built by hand instead of through chunk(), so the body's address can be noted before the
  // request is moved.
  Request first;
  first.method = "PUT";
  first.path = "/__ingest/" + id;
  first.query = "offset=0";
  first.body = WipedString(std::string_view(bytes).substr(0, kMiB));
  // Taken before the move, while first.body still owns the bytes.
  const char* const body_at = first.body.data();
  ASSERT_EQ(t.route(std::move(first)).status, 204);
  const std::shared_ptr<IngestJob> job = t.app.ingest->find(id);
  ASSERT_TRUE(job);
  {
    // try_acquire().value() throws if the job lock is held, so pending is read only while no one
    // else is changing it.
    Permits held = job->job_lock.try_acquire().value();
    ASSERT_EQ(job->pending.chunks.size(), 1u);
    // The pending chunk points into the very request body, so nothing was copied yet.
    EXPECT_EQ(job->pending.chunks.front().bytes.data(), body_at);
    // Only the pending chunk still owns the body; the request itself kept no share.
    EXPECT_EQ(job->pending.chunks.front().owner.use_count(), 1);
  }
  // The second chunk completes the fragment, which is then cut from both chunks.
  ASSERT_EQ(chunk(id, kMiB, bytes.substr(kMiB)).status, 204);
  {
    Permits held = job->job_lock.try_acquire().value();
    // Once cut, pending holds neither chunk, so both bodies can go.
    EXPECT_TRUE(job->pending.chunks.empty());
    EXPECT_EQ(job->pending.size, 0u);
  }
  expect_secured({id, file_id, finish(id)}, bytes);
}

// A page sends a chunk at a time, so every fragment may be back before the next chunk comes:
// the buffers stay in the pool for the next fragment and the next file rather than going back
// to the system each time and being mapped (and first touched) again.
TEST_F(IngestTransferTest, AChunkByChunkUploadGoesOnInTheBuffersItsFirstFragmentTook) {
  set_fragment_size(kMiB);
  const std::string bytes = pattern(4 * kMiB, 'k');
  BufferPool& pool = t.app.ingest->fragment_buffers();
  // Gives back any buffers left from earlier work, so the mapped count below starts from this
  // upload alone.
  pool.release();
  std::size_t mapped = 0;
  // Two files in a row, so the second must reuse the buffers the first one mapped.
  for (int file = 0; file < 2; ++file) {
    auto [id, file_id] = started(bytes.size());
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += kMiB) {
      ASSERT_EQ(chunk(id, offset, bytes.substr(offset, kMiB)).status, 204);
      // Waits until the chunk's fragment is stored and its buffers are back in the pool, as a page
      // would see between chunks.
      ASSERT_TRUE(eventually([&] {
        return json_of(status(id)).value("stored", 0u) == offset + kMiB &&
               pool.mapped_bytes() == pool.free_bytes();
      })) << offset;
      // The first chunk fixes how many bytes the pool maps; every later chunk, of this file and
      // the next, must leave that number unchanged.
      if (mapped == 0) mapped = pool.mapped_bytes();
      EXPECT_GT(pool.mapped_bytes(), 0u) << offset;
      EXPECT_EQ(pool.mapped_bytes(), mapped) << offset;
    }
    expect_secured({id, file_id, finish(id)}, bytes, std::to_string(file));
  }
}

// Moving the clock makes an idle job expire and be abandoned. A job with a fragment still in
// flight survives, and a job started afterwards is live.
TEST_F(IngestTransferTest, TheSweepAbandonsIdleJobsOnly) {
  // Started for 10 bytes and never sent any, so it stays idle.
  auto [idle, idle_file] = started(10);
  const std::string bytes = pattern(kMiB);
  auto [busy, busy_file] = started(bytes.size());
  // The busy job's only fragment stalls partway, so it is still in flight when the clock moves.
  service.fault_storage(fragment_key(busy_file, 0), {.stall_request_after = 1000, .times = 1},
                        "PUT");
  ASSERT_EQ(send_all(busy, bytes).status, 204);
  t.clock.advance(1801);
  // A job started after the clock moved. The later cancel returns 204, which shows the expiry did
  // not remove it.
  const auto [fresh, fresh_file] = started(1);
  // The idle job is gone by the time its status is asked for.
  EXPECT_EQ(status(idle).status, 404);
  EXPECT_TRUE(eventually([&] { return abandoned(idle_file); }));
  EXPECT_EQ(status(busy).status, 200);  // its fragment is still on its way
  // Once past the stall, the busy job finishes normally.
  expect_secured({busy, busy_file, finish(busy)}, bytes);
  EXPECT_EQ(cancel(fresh).status, 204);
  EXPECT_TRUE(eventually([&] { return abandoned(fresh_file); }));
}

TEST_F(IngestTransferTest, SavedEdits) {
  // Creates an existing node in the fake for the saved edit to target.
  const std::string node = service.add_file("", "notes.txt", 5);
  const std::string bytes = pattern(kMiB + 5);
  auto [id, file_id] = started(bytes.size());
  ASSERT_EQ(send_all(id, bytes).status, 204);
  // The version object names the existing node and a base digest; it makes the finish save a
  // version of that node instead of a new file.
  const nlohmann::json version = {{"node_id", node}, {"base_sha256", "abc"}};
  const Reply saved = finish(id, {{"name", "notes.txt"}, {"version", version}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A saved edit answers "saved": "version" along with the digest of the new bytes.
  EXPECT_EQ(json_of(saved).value("saved", ""), "version");
  EXPECT_EQ(json_of(saved).value("sha256", ""), sha256_hex(bytes));
  EXPECT_EQ(service.uploads().plaintext(file_id), bytes);

  auto [bad, bad_file] = started(3);
  ASSERT_EQ(chunk(bad, 0, "abc").status, 204);
  const Reply refused =
      finish(bad, {{"name", "x"}, {"version", {{"node_id", "fil_a-b"}, {"base_sha256", ""}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"bad file id"})");
  // A refused finish also abandons the stored fragments.
  EXPECT_TRUE(eventually([&] { return abandoned(bad_file); }));

  auto [gone, gone_file] = started(3);
  ASSERT_EQ(chunk(gone, 0, "abc").status, 204);
  // A well-formed id for a node that does not exist is answered 404 with the server's message.
  const Reply missing =
      finish(gone, {{"name", "x"}, {"version", {{"node_id", "fil_nothere"}, {"base_sha256", ""}}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(json_of(missing)
                  .value("error", "")
                  .starts_with("the Orvanta server doesn't take saved edits yet"));
}

// The body of POST /__ingest/small: the manifest's length, a newline, the manifest, the bytes.
std::string small_batch(const std::vector<std::pair<std::string, std::string>>& files) {
  // Builds one manifest entry per file in order, and appends the contents back to back in that
  // same order.
  nlohmann::json list = nlohmann::json::array();
  std::string bytes;
  for (const auto& [id, content] : files) {
    list.push_back(
        {{"id", id}, {"size", content.size()}, {"finish", {{"name", id.substr(0, 6) + ".bin"}}}});
    bytes += content;
  }
  const std::string manifest = nlohmann::json{{"files", list}}.dump();
  // A 120-byte manifest gives "120\n", the manifest, then every file's bytes with no separator.
  return std::to_string(manifest.size()) + "\n" + manifest + bytes;
}

// Small files send their bytes and finish in one request, each secured as by its own routes; a
// file the host refuses fails alone.
TEST_F(IngestTransferTest, SmallFilesSendBytesAndFinishTogether) {
  // An empty file, a short one and a 300 KiB one, all sent and finished in one request.
  const std::vector<std::string> contents = {"", "hello", pattern(300 * 1024, 'k')};
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> file_ids;
  for (const std::string& c : contents) {
    auto [id, file_id] = started(c.size());
    files.emplace_back(id, c);
    file_ids.push_back(file_id);
  }
  // A well-formed id that names no job; it must fail alone without touching the others.
  files.emplace_back(std::string(32, 'b'), "lost");  // no such job
  const Reply reply = t.route("POST", "/__ingest/small", small_batch(files));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json results = json_of(reply)["results"];
  // One result per manifest entry, in manifest order, failed ones included.
  ASSERT_EQ(results.size(), files.size()) << reply.body;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const nlohmann::json& r = results[i];
    // "step" names the stage a file reached; a secured file reaches "finish".
    EXPECT_EQ(r.value("step", ""), "finish") << i;
    EXPECT_EQ(r.value("status", 0), 200) << i << r.dump();
    EXPECT_EQ(r["body"].value("sha256", ""), sha256_hex(contents[i])) << i;
    EXPECT_EQ(service.uploads().plaintext(file_ids[i]), contents[i]) << i;
    EXPECT_EQ(status(files[i].first).status, 404) << i;  // the job is gone once secured
  }
  // The unknown job fails at the "bytes" stage with 404, and the files before it are unaffected.
  EXPECT_EQ(results[3], nlohmann::json({{"step", "bytes"},
                                        {"status", 404},
                                        {"body", {{"error", "unknown or expired upload"}}}}));
  // The whole batch gives back every permit it took.
  EXPECT_EQ(t.app.ingest->fragment_budget().available(), Ingest::kFragmentBudget);
}

TEST_F(IngestTransferTest, SmallFilesRefuseABodyThatIsNotABatch) {
  const std::string id = started(4).first;
  // Builds a body with the correct length prefix, so only the manifest or the bytes can be wrong.
  const auto with = [](const nlohmann::json& files, std::string_view bytes) {
    const std::string m = nlohmann::json{{"files", files}}.dump();
    return std::to_string(m.size()) + "\n" + m + std::string(bytes);
  };
  const nlohmann::json one = {{"id", id}, {"size", 4}, {"finish", {{"name", "a"}}}};
  const nlohmann::json just_one = nlohmann::json::array({one});
  const std::string manifest = nlohmann::json{{"files", just_one}}.dump();
  const std::string good = with(just_one, "abcd");
  // Empty body, no prefix, an empty or non-numeric or oversized length, a length past the
  // manifest, no files, bytes short or long, a malformed id, a negative size, a missing or
  // non-object finish, a non-object entry, and 101 entries: every one must be refused as a whole.
  const std::string cases[] = {
      "",
      "abcd",
      "\n" + manifest + "abcd",
      "x\n" + manifest + "abcd",
      "999999999\n" + manifest + "abcd",
      std::to_string(manifest.size() + 100) + "\n" + manifest + "abcd",
      with(nlohmann::json::array(), ""),
      with(just_one, "abc"),
      with(just_one, "abcde"),
      with(nlohmann::json::array({{{"id", "xyz"}, {"size", 4}, {"finish", {{"name", "a"}}}}}),
           "abcd"),
      with(nlohmann::json::array({{{"id", id}, {"size", -4}, {"finish", {{"name", "a"}}}}}),
           "abcd"),
      with(nlohmann::json::array({{{"id", id}, {"size", 4}}}), "abcd"),
      with(nlohmann::json::array({{{"id", id}, {"size", 4}, {"finish", "a"}}}), "abcd"),
      with(nlohmann::json::array({1}), "abcd"),
      with(nlohmann::json(std::vector<nlohmann::json>(
               101, {{"id", id}, {"size", 0}, {"finish", {{"name", "a"}}}})),
           ""),
  };
  for (const std::string& body : cases) {
    const Reply r = t.route("POST", "/__ingest/small", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_EQ(r.body, R"({"error":"bad batch of small files"})") << body.substr(0, 80);
  }
  // The refused bodies took no bytes for the job.
  EXPECT_EQ(json_of(status(id))["sent"], 0);  // nothing was taken from a refused batch
  // The same job accepts a well-formed batch afterwards, so the refusals left it usable.
  EXPECT_EQ(t.route("POST", "/__ingest/small", good).status, 200);
}

// Small dropped files are read by the host, sealed, sent and finished in one request, each with
// the checks of its own from-disk route: a file changed since the drop, a source that was never
// registered and a job that does not exist each fail alone.
TEST_F(IngestTransferTest, DroppedSmallFilesAreReadSentAndFinishedInOneRequest) {
  TempDir dir;
  const fs::path top = dir.path() / "Notes";
  fs::create_directories(top);
  // std::map keeps the names sorted, so the planned entries, and their results, follow a, b, c, d.
  const std::map<std::string, std::string> contents = {
      {"a.txt", ""}, {"b.txt", "hello"}, {"c.bin", pattern(300 * 1024, 'k')}, {"d.txt", "was"}};
  for (const auto& [name, bytes] : contents) write_file(top / name, bytes);
  // The folder is dropped, and /__drop registers each file inside it under its own id.
  drag.drop({top.string()});
  const Reply dropped = t.route("POST", "/__drop", nlohmann::json{{"names", {"Notes"}}}.dump());
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  std::map<std::string, std::string> source;  // name -> drop id
  const nlohmann::json registered = json_of(dropped);
  for (const nlohmann::json& f : registered["files"]) source[f["name"]] = f["id"];
  ASSERT_EQ(source.size(), contents.size());
  // d.txt keeps its size but changes after the drop, so only its read is refused.
  write_file(top / "d.txt", "now");  // same size, rewritten after the drop

  struct Planned {
    std::string name, id, file_id;
  };
  std::vector<Planned> planned;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [name, bytes] : contents) {
    auto [id, file_id] = started(bytes.size());
    planned.push_back({name, id, file_id});
    files.push_back({{"id", id}, {"source", source[name]}, {"finish", {{"name", name}}}});
  }
  // A live job whose source id was never registered.
  const std::string unknown_source = started(5).first;
  files.push_back({{"id", unknown_source}, {"source", new_id()}, {"finish", {{"name", "x"}}}});
  // A registered source paired with a job id that does not exist.
  files.push_back(
      {{"id", std::string(32, 'b')}, {"source", source["b.txt"]}, {"finish", {{"name", "y"}}}});

  const Reply reply =
      t.route("POST", "/__ingest/from-disk", nlohmann::json{{"files", files}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json results = json_of(reply)["results"];
  ASSERT_EQ(results.size(), files.size()) << reply.body;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Planned& p = planned[i];
    const nlohmann::json& r = results[i];
    // The changed file fails at the "bytes" stage with 409 kFileChanged, and its job is abandoned.
    if (p.name == "d.txt") {
      EXPECT_EQ(r, nlohmann::json({{"step", "bytes"},
                                   {"status", 409},
                                   {"body", {{"error", std::string(kFileChanged)}}}}));
      EXPECT_TRUE(eventually([&] { return abandoned(p.file_id); }));
    } else {
      EXPECT_EQ(r.value("step", ""), "finish") << p.name;
      EXPECT_EQ(r.value("status", 0), 200) << p.name << r.dump();
      EXPECT_EQ(r["body"].value("sha256", ""), sha256_hex(contents.at(p.name))) << p.name;
      EXPECT_EQ(service.uploads().plaintext(p.file_id), contents.at(p.name)) << p.name;
      EXPECT_FALSE(abandoned(p.file_id)) << p.name;
    }
    // Either way the job is gone afterwards.
    EXPECT_EQ(status(p.id).status, 404) << p.name;  // secured or refused, the job is gone
  }
  EXPECT_EQ(results[planned.size()],
            nlohmann::json({{"step", "bytes"},
                            {"status", 404},
                            {"body",
                             {{"error",
                               "that dropped file is no longer available: drop it "
                               "again"}}}}));
  EXPECT_EQ(results[planned.size() + 1],
            nlohmann::json({{"step", "bytes"},
                            {"status", 404},
                            {"body", {{"error", "unknown or expired upload"}}}}));
  // The whole batch gives back every permit it took.
  EXPECT_EQ(t.app.ingest->fragment_budget().available(), Ingest::kFragmentBudget);
}

TEST_F(IngestTransferTest, DroppedSmallFilesRefuseABodyThatIsNotABatch) {
  const std::string id = started(4).first;
  // A complete, well-formed entry, repeated 101 times in the last case.
  const nlohmann::json one = {{"id", id}, {"source", new_id()}, {"finish", {{"name", "a"}}}};
  const auto batch = [](nlohmann::json files) { return nlohmann::json{{"files", files}}.dump(); };
  // Empty, not JSON, files not an array, an empty or non-object list, a malformed id, source
  // missing or not a string, finish missing or not an object, and 101 entries: all refused as a
  // whole.
  const std::string cases[] = {
      "",
      "not json",
      R"({"files":{}})",
      batch(nlohmann::json::array()),
      batch(nlohmann::json::array({1})),
      batch({{{"id", "xyz"}, {"source", new_id()}, {"finish", {{"name", "a"}}}}}),
      batch({{{"id", id}, {"finish", {{"name", "a"}}}}}),
      batch({{{"id", id}, {"source", 7}, {"finish", {{"name", "a"}}}}}),
      batch({{{"id", id}, {"source", new_id()}}}),
      batch({{{"id", id}, {"source", new_id()}, {"finish", "a"}}}),
      batch(nlohmann::json(std::vector<nlohmann::json>(101, one))),
  };
  for (const std::string& body : cases) {
    const Reply r = t.route("POST", "/__ingest/from-disk", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_EQ(r.body, R"({"error":"bad batch of dropped files"})") << body.substr(0, 80);
  }
  // The job of a refused batch is still live.
  EXPECT_EQ(status(id).status, 200);  // nothing was done to a job of a refused batch
}

class FinalizeBatchTest : public IngestTransferTest {
 protected:
  // The app's platform timer is the test clock, so the wait before a finalize batch goes runs on
  // virtual time and shows in armed().
  FinalizeBatchTest() { t.app.platform.timer = &t.clock; }

  // A job with every byte stored, ready to finish.
  std::pair<std::string, std::string> ready(const std::string& bytes) {
    // started returns the job id and the file id; both go back to the caller.
    auto job = started(bytes.size());
    EXPECT_EQ(send_all(job.first, bytes).status, 204);
    const std::shared_ptr<IngestJob> j = t.app.ingest->find(job.first);
    // Waits until every byte is stored, so the finish goes straight to the finalize batch and its
    // timing depends only on the batch wait.
    EXPECT_TRUE(eventually([&] { return j->stored.load() == bytes.size(); }));
    return job;
  }
  // One entry per finalize request sent, holding the number of files in its body; a request with
  // no body counts as zero.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const LoggedRequest& r : service.requests(Endpoint::api, "/api/finalize-plans")) {
      // A request with no body parses as an empty object, so it counts zero files.
      out.push_back(nlohmann::json::parse(r.body.value_or("{}"))
                        .value("files", nlohmann::json::array())
                        .size());
    }
    return out;
  }
};

TEST_F(FinalizeBatchTest, ALoneRequestWaitsFortyMillisecondsAndThreeGoAsTwoAndOne) {
  const std::string bytes = pattern(1000);
  const auto a = ready(bytes);
  std::future<Reply> lone = finish_later(a.first);
  // A single finish arms exactly one timer and sends nothing yet.
  ASSERT_TRUE(eventually([&] { return t.clock.armed() == 1; }));
  // 39 ms in, the timer is still armed and no finalize request has gone.
  t.clock.advance_ms(39);
  EXPECT_EQ(t.clock.armed(), 1u);
  EXPECT_TRUE(batch_sizes().empty());
  // At 40 ms the batch goes with the lone file.
  t.clock.advance_ms(1);
  EXPECT_EQ(lone.get().status, 200);
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>({1}));

  const auto b = ready(bytes), c = ready(bytes), d = ready(bytes);
  std::future<Reply> fb = finish_later(b.first);
  ASSERT_TRUE(eventually([&] { return t.clock.armed() == 1; }));
  // The clock is not moved here: with c joining b's wait, the two go as one request of two files.
  std::future<Reply> fc = finish_later(c.first);
  EXPECT_EQ(fb.get().status, 200);
  EXPECT_EQ(fc.get().status, 200);
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>({1, 2}));
  std::future<Reply> fd = finish_later(d.first);
  // d arrives alone, so it waits the full 40 ms again and goes as a batch of one.
  ASSERT_TRUE(eventually([&] { return t.clock.armed() == 1; }));
  t.clock.advance_ms(40);
  EXPECT_EQ(fd.get().status, 200);
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>({1, 2, 1}));
}

}  // namespace
}  // namespace orvanta::testing
