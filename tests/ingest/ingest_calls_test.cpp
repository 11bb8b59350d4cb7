// The encrypted upload's typed calls in-process, as the autosave makes them: how each way a
// finish can end is told apart, which the routes' JSON does not show, and the waits between the
// tries of a finish the service keeps failing.
#include <gtest/gtest.h>

#include <variant>

#include "fakes/bounded_wait.h"
#include "ingest/ingest_calls.h"
#include "ingest/ingest_fixture.h"

namespace orvanta::testing {
namespace {

// Calls the typed ingest functions on the test runtime directly, not through the /__ingest routes.
class IngestCallsTest : public IngestTest {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task, std::string_view what) {
    // The task runs on the runtime's executor and is waited for through get_within under the
    // label; the lambda adds how many requests the fake has seen to what is reported.
    return get_within(
        boost::asio::co_spawn(t.runtime.executor(), std::move(task), boost::asio::use_future), what,
        [this] { return std::to_string(service.requests().size()) + " requests at the fake"; });
  }

  // One file planned through the typed call; its job, or none (the test fails).
  std::shared_ptr<IngestJob> planned(std::uint64_t size) {
    // A call failure carries its text in error().error; otherwise each entry is either a
    // PlanRefusal or a job.
    auto plans = run(plan_uploads(ctx, {UploadAsk{.size = size}}, nlohmann::json()), "the plan");
    if (!plans || plans->size() != 1) {
      ADD_FAILURE() << "no plan: " << (plans ? "wrong count" : plans.error().error);
      return nullptr;
    }
    if (const auto* refusal = std::get_if<PlanRefusal>(&plans->front())) {
      ADD_FAILURE() << "plan refused: " << refusal->error;
      return nullptr;
    }
    // Past the refusal check the entry holds the job, so std::get cannot throw here.
    return std::get<std::shared_ptr<IngestJob>>(plans->front());
  }

  // Initialised after the IngestTest constructor has set the app's upstream and ingest, so the
  // context holds those and the instant timer.
  IngestContext ctx = context();
};

TEST_F(IngestCallsTest, EachWayAFinishEndsIsItsOwnOutcome) {
  const std::string node = service.add_file("", "notes.txt", 5);
  // One MiB and five bytes: send_all sends 1048576 bytes then 5, so the file spans more than one
  // chunk and the storage row can fault fragment sequence 1.
  const std::string bytes = pattern(kMiB + 5);
  const VersionTarget to_node{node, "abc", "robin-laptop", "s1"};
  struct Case {
    const char* label;
    std::function<void(const std::string& file_id)> arrange;
    std::optional<VersionTarget> version;
    UploadEnd end;
    std::optional<int> status;  // the failure's own status, when it names one
    int code;
    // code is set on every outcome; unsure marks a failure after which the file may still have
    // been secured, as in the last row.
    bool unsure;
  } cases[] = {
      {"secured", {}, std::nullopt, UploadEnd::secured, std::nullopt, 200, false},
      {"saved as a version", {}, to_node, UploadEnd::saved, std::nullopt, 200, false},
      {"the version refused by the service",
       [&](const std::string&) {
         // A 403 on the version route ends as refused, with the service's 403 kept as both status
         // and code.
         service.set_reply("POST", "/api/files/" + node + "/versions",
                           FakeReply{403,
                                     {{"content-type", "application/json"}},
                                     R"({"detail":"you may only view this file"})"});
       },
       to_node, UploadEnd::refused, 403, 403, false},
      {"a version to no file id",
       {},
       VersionTarget{"fil_a-b", "", "", ""},
       UploadEnd::refused,
       std::nullopt,
       400,
       false},
      {"storage refused a fragment",
       [&](const std::string& file_id) {
         // Storage answering 400 BadDigest to fragment 1 is reported as failed with 502, not the
         // storage's own 400.
         service.fault_storage(fragment_key(file_id, 1),
                               Fault{.status = 400, .s3_code = "BadDigest"}, "PUT");
       },
       std::nullopt, UploadEnd::failed, 502, 502, false},
      // An answer that names no file may still have secured this one.
      {"a finalize answer for no file",
       [&](const std::string&) {
         // An empty results list is a 200 that names no file, so the outcome is failed with 502
         // and unsure set.
         service.set_reply(
             "POST", "/api/finalize-plans",
             FakeReply{200, {{"content-type", "application/json"}}, R"({"results":[]})"});
       },
       std::nullopt, UploadEnd::failed, 502, 502, true},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<IngestJob> job = planned(bytes.size());
    ASSERT_TRUE(job) << c.label;
    // Arranged before the bytes are sent, so a storage fault is in place whenever the fragment is
    // stored.
    if (c.arrange) c.arrange(job->file_id);
    // Even with a storage fault the chunks are accepted with 204; the failure shows only in the
    // finish's outcome.
    ASSERT_EQ(send_all(job->id, bytes).status, 204) << c.label;
    FinishReq req;
    req.name = "notes.txt";
    req.version = c.version;
    const UploadOutcome out = run(finish_upload(ctx, job->id, std::move(req)), c.label);
    EXPECT_EQ(out.end, c.end) << c.label << ": " << out.error;
    // done() holds exactly for secured and saved.
    EXPECT_EQ(out.done(), c.end == UploadEnd::secured || c.end == UploadEnd::saved) << c.label;
    EXPECT_EQ(out.status, c.status) << c.label;
    EXPECT_EQ(out.code, c.code) << c.label;
    EXPECT_EQ(out.unsure, c.unsure) << c.label;
    if (out.done()) {
      EXPECT_EQ(out.sha256, sha256_hex(bytes)) << c.label;
      // The fake's record of the file's plaintext must equal the bytes sent.
      EXPECT_EQ(service.uploads().plaintext(job->file_id), bytes) << c.label;
    } else {
      EXPECT_FALSE(out.error.empty()) << c.label;
    }
    if (c.end == UploadEnd::secured) {
      EXPECT_TRUE(out.answer.value("id", "").starts_with("fil_")) << c.label;
    }
    if (c.end == UploadEnd::saved) {
      EXPECT_EQ(out.version.saved, "version") << c.label;
    }
    // Whatever the outcome, the job is gone.
    EXPECT_EQ(t.app.ingest->job_count(), 0u) << c.label;
    // Each row starts from the service's usual answers; two rows use the node's version route.
    service.clear_faults();
    service.clear_reply("POST", "/api/files/" + node + "/versions");
    service.clear_reply("POST", "/api/finalize-plans");
  }
}

// A service that keeps failing is tried again after waits that grow: a version's save twice,
// after 2 s and 4 s; a finalize from 0.5 s, doubling up to 15 s.
TEST_F(IngestCallsTest, RetriesWaitByTheirSchedules) {
  using std::chrono::milliseconds;
  const std::string node = service.add_file("", "notes.txt", 5);
  const std::string bytes = pattern(1000);
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::optional<VersionTarget> version;
    // The retry waits in order. For the finalize row 500 ms doubles to 8000; the next doubling,
    // 16000, is held at 15000, as is the seventh wait, and the eighth try succeeds.
    std::vector<milliseconds> waits;
    UploadEnd end;
  } cases[] = {
      {"a version's save the service fails",
       [&] {
         // Every save gets 503, so after the two retries the outcome is failed.
         service.set_reply("POST", "/api/files/" + node + "/versions",
                           FakeReply{503, {{"content-type", "application/json"}}, "{}"});
       },
       VersionTarget{node, "abc", "robin-laptop", "s1"},
       {milliseconds(2000), milliseconds(4000)},
       UploadEnd::failed},
      {"a finalize the service fails seven times",
       [&] { service.fault_api("/api/finalize-plans", {.status = 503, .times = 7}, "POST"); },
       std::nullopt,
       {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
        milliseconds(8000), milliseconds(15'000), milliseconds(15'000)},
       UploadEnd::secured},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<IngestJob> job = planned(bytes.size());
    ASSERT_TRUE(job) << c.label;
    ASSERT_EQ(send_all(job->id, bytes).status, 204) << c.label;
    // Set after the bytes are sent; these faults touch only the finalize and version routes.
    c.arrange();
    // Waits noted while planning and sending come before this index and are left out.
    const std::size_t before = timer.waits().size();
    FinishReq req;
    req.name = "notes.txt";
    req.version = c.version;
    const UploadOutcome out = run(finish_upload(ctx, job->id, std::move(req)), c.label);
    EXPECT_EQ(out.end, c.end) << c.label << ": " << out.error;
    // The finalize batch's own 40 ms window is no retry.
    const std::vector<milliseconds> all = timer.waits();
    std::vector<milliseconds> retries;
    for (std::size_t i = before; i < all.size(); ++i) {
      // 400 ms lies between the 40 ms batch window and the smallest retry of 500 ms, so only
      // retries pass.
      if (all[i] >= milliseconds(400)) retries.push_back(all[i]);
    }
    EXPECT_EQ(retries, c.waits) << c.label;
    service.clear_faults();
    service.clear_reply("POST", "/api/files/" + node + "/versions");
  }
}

}  // namespace
}  // namespace orvanta::testing
