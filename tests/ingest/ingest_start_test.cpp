// The start of an encrypted upload through route_request: the request checks, the service's
// refusals of the whole call, and every plan check, each case one row; then the route rows.
#include <gtest/gtest.h>

#include <vector>

#include "ingest/ingest_fixture.h"

namespace orvanta::testing {
namespace {

// Thirty-two hex digits, the file id form a plan is accepted with; "not-hex" in its place is
// refused.
constexpr std::string_view kFileId = "0123456789abcdef0123456789abcdef";
// kKey32 is the key accepted as valid; kKey16 is refused with "bad key length in plan".
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKey16 = "AAECAwQFBgcICQoLDA0ODw==";

// Builds plan answers in object form for the fake's /api/upload-plans route, so each row can
// change one field.
class IngestStartTest : public IngestTest {
 protected:
  // Each fragment carries a PUT URL presigned by the fake for the upload bucket under
  // "ingest/x/<seq>", and kKey32 unless another key is given.
  nlohmann::json fragment(std::uint32_t seq, std::uint64_t offset, std::uint64_t length,
                          std::string_view key = kKey32) const {
    return {{"sequence", seq},
            {"offset", offset},
            {"length", length},
            {"url", service.presign("PUT", kUploadBucket, "ingest/x/" + std::to_string(seq))},
            {"key", key}};
  }
  // The fragments as a vector: a braced list of one json would be a copy of it with one
  // compiler and an array of one with another.
  static nlohmann::json plan(std::uint64_t size, std::vector<nlohmann::json> fragments,
                             std::string_view file_id = kFileId, std::uint32_t aad = 1) {
    // fragment_count always equals the number of fragments given, so no row here has a count that
    // differs.
    const std::size_t n = fragments.size();
    return {{"file_id", file_id},
            {"size", size},
            {"fragment_count", n},
            {"aad_version", aad},
            {"fragments", nlohmann::json(std::move(fragments))}};
  }
  // Each row sets its reply with a JSON content type before starting.
  void answer(int status, std::string body) {
    service.set_reply("POST", "/api/upload-plans",
                      FakeReply{status, {{"content-type", "application/json"}}, std::move(body)});
  }
};

TEST_F(IngestStartTest, RequestsAndRefusals) {
  // 100 files are the most one start takes; the 101st makes it 400.
  nlohmann::json hundred = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"size", 1}});
  nlohmann::json too_many = hundred;
  too_many.push_back({{"size", 1}});

  EXPECT_EQ(start(nlohmann::json::array()).body, R"({"error":"send 1 to 100 files"})");
  EXPECT_EQ(start(too_many).status, 400);
  EXPECT_EQ(t.route("POST", "/__ingest", "not json").body, R"({"error":"bad plan request"})");
  // 100000 nested brackets in an unread field still make the whole request a bad plan request.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(t.route("POST", "/__ingest", R"({"files":[{"size":1}],"regions":)" + deep + "}").body,
            R"({"error":"bad plan request"})");
  // None of the refused requests above reached the service's plan route.
  EXPECT_EQ(requests_to("/api/upload-plans"), 0u);
  const Reply all = start(hundred);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(json_of(all)["jobs"].size(), 100u);

  // A 405 with detail keeps that text with fallback true; a bodiless 403 gets a text built from
  // its status with fallback false; unreadable, miscounted or too deeply nested plans become 502
  // with fallback true.
  struct Case {
    const char* label;
    int status;
    std::string body;
    int reply_status;
    nlohmann::json reply;
  } cases[] = {
      {"405 with detail", 405, R"({"detail":"x"})", 405, {{"error", "x"}, {"fallback", true}}},
      {"403 without a body",
       403,
       "",
       403,
       {{"error", "upload plan refused (403)"}, {"fallback", false}}},
      {"not JSON", 200, "<html>", 502, {{"error", "unreadable upload plans"}, {"fallback", true}}},
      {"wrong count",
       200,
       R"({"plans":[]})",
       502,
       {{"error", "the server answered for the wrong number of files"}, {"fallback", true}}},
      {"nested too deep",
       200,
       R"({"plans":[)" + deep + "]}",
       502,
       {{"error", "unreadable upload plans"}, {"fallback", true}}},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    // One file per row, so an empty plans list is the wrong count.
    const Reply r = start(nlohmann::json::array({{{"size", 1}}}));
    EXPECT_EQ(r.status, c.reply_status) << c.label;
    EXPECT_EQ(json_of(r), c.reply) << c.label;
  }
}

TEST_F(IngestStartTest, WithoutTheServiceClientAStartIsRefusedWith503) {
  // Without the service client a start is 503, yet malformed JSON is still 400, so the body is
  // checked first.
  t.app.upstream.api_client.reset();
  const Reply r = start(nlohmann::json::array({{{"size", 1}}}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"not connected to the service"})");
  EXPECT_EQ(t.route("POST", "/__ingest", "not json").status, 400);
}

TEST_F(IngestStartTest, PlanChecks) {
  // 257 MiB, one MiB over the largest fragment the device takes.
  const std::uint64_t big = 257 * kMiB;
  // Each row answers one plan for one file; the route still says 200 and a plan's fault shows in
  // the job entry as status 502 with fallback true.
  struct Case {
    const char* label;
    std::uint64_t size;
    // Unsorted fragments are accepted. The array form lists file id, size, count, aad version and
    // fragments, each fragment as sequence, offset, length, url and key.
    nlohmann::json entry;
    // In "lengths that wrap", 4 + (2^64 − 2) wraps to 2 and adding 8 gives 10, the file size, yet
    // the plan is still refused. An empty plan for a 0-byte file counts as not matching.
    std::string error;  // empty: a job
  } cases[] = {
      {"a good plan", 10, plan(10, {fragment(0, 0, 4), fragment(1, 4, 6)}), ""},
      {"unsorted but valid", 10, plan(10, {fragment(1, 4, 6), fragment(0, 0, 4)}), ""},
      {"array form", 3,
       nlohmann::json::array({kFileId,
                              3,
                              1,
                              1,
                              {nlohmann::json::array(
                                  {0, 0, 3, service.presign("PUT", kUploadBucket, "a"), kKey32})}}),
       ""},
      {"sequences 0 and 2", 10, plan(10, {fragment(0, 0, 4), fragment(2, 4, 6)}),
       "plan fragments don't cover the file in order"},
      {"a gap", 10, plan(10, {fragment(0, 0, 4), fragment(1, 5, 5)}),
       "plan fragments don't cover the file in order"},
      {"a 16-byte key", 4, plan(4, {fragment(0, 0, 4, kKey16)}), "bad key length in plan"},
      {"a key that is not Base64", 4, plan(4, {fragment(0, 0, 4, "%%%")}), "bad key in plan"},
      {"a bad file id", 4, plan(4, {fragment(0, 0, 4)}, "not-hex"), "bad file id in plan"},
      {"aad 2", 4, plan(4, {fragment(0, 0, 4)}, kFileId, 2), "unknown aad_version: 2"},
      {"another size", 5, plan(4, {fragment(0, 0, 4)}), "plan doesn't match the file"},
      {"no fragments", 0, plan(0, {}), "plan doesn't match the file"},
      {"short of the size", 10, plan(10, {fragment(0, 0, 4)}),
       "plan fragments don't add up to the file size"},
      {"lengths that wrap", 10,
       plan(10, {fragment(0, 0, 4), fragment(1, 4, ~std::uint64_t{0} - 1), fragment(2, 2, 8)}),
       "plan fragments don't add up to the file size"},
      {"a fragment above 256 MiB", big, plan(big, {fragment(0, 0, big)}),
       "plan fragment is too large for this device"},
  };
  for (const Case& c : cases) {
    answer(200, nlohmann::json{{"plans", {c.entry}}}.dump());
    const Reply r = start(nlohmann::json::array({{{"size", c.size}}}));
    ASSERT_EQ(r.status, 200) << c.label;
    const nlohmann::json job = json_of(r)["jobs"][0];
    if (c.error.empty()) {
      // A started job's id is 32 characters and its file id is the plan's.
      EXPECT_EQ(job.value("id", "").size(), 32u) << c.label << r.body;
      EXPECT_EQ(job.value("file_id", ""), kFileId) << c.label;
    } else {
      EXPECT_EQ(job, nlohmann::json({{"error", c.error}, {"status", 502}, {"fallback", true}}))
          << c.label;
    }
  }
}

TEST_F(IngestStartTest, PerFileRefusalsAndUnreadablePlansKeepTheirKeysOut) {
  nlohmann::json unreadable = plan(4, {fragment(0, 0, 4)});
  // A string size makes this plan unreadable; its error starts "unreadable plan: " and the reply
  // must not echo its key.
  unreadable["size"] = "four";
  answer(200, nlohmann::json{{"plans",
                              {{{"error", "That file is too large."}, {"status", 413}},
                               unreadable,
                               {{"error", "no"}}}}}
                  .dump());
  // A refusal with its own status 413 keeps it with fallback true; one with no status gets 400
  // with fallback false.
  const Reply r = start(nlohmann::json::array({{{"size", 1}}, {{"size", 4}}, {{"size", 2}}}));
  ASSERT_EQ(r.status, 200);
  const nlohmann::json jobs = json_of(r)["jobs"];
  EXPECT_EQ(
      jobs[0],
      nlohmann::json({{"error", "That file is too large."}, {"status", 413}, {"fallback", true}}));
  EXPECT_TRUE(jobs[1].value("error", "").starts_with("unreadable plan: ")) << r.body;
  EXPECT_EQ(r.body.find(kKey32), std::string::npos);
  EXPECT_EQ(jobs[2], nlohmann::json({{"error", "no"}, {"status", 400}, {"fallback", false}}));
}

TEST_F(IngestStartTest, RouteRows) {
  // Started with size 10, so its status begins with nothing sent, uploaded or stored.
  const auto [id, file_id] = started(10);
  // "xyz" is not in the id form and gives 400; 32 a's are well-formed but unknown and give 404.
  EXPECT_EQ(t.route("GET", "/__ingest/xyz").body, R"({"error":"bad upload id"})");
  EXPECT_EQ(t.route("POST", "/__ingest/xyz/finish").status, 400);
  // A negative offset counts as a missing one.
  EXPECT_EQ(t.route("PUT", "/__ingest/" + id + "?offset=-1", "a").body,
            R"({"error":"missing offset"})");
  EXPECT_EQ(t.route("PUT", "/__ingest/" + id, "a").body, R"({"error":"missing offset"})");
  EXPECT_EQ(chunk(std::string(32, 'a'), 0, "a").status, 404);
  EXPECT_EQ(t.route("PATCH", "/__ingest/" + id).body, R"({"error":"method not allowed"})");
  EXPECT_EQ(t.route("POST", "/__ingest/" + id + "/finish", "[]").body,
            R"({"error":"bad finish request"})");
  EXPECT_EQ(json_of(status(id)),
            nlohmann::json({{"sent", 0}, {"uploaded", 0}, {"stored", 0}, {"size", 10}}));

  ASSERT_EQ(chunk(id, 0, "abcd").status, 204);
  // Finishing with 4 of 10 bytes gives 409 and keeps the job, so the next chunk still reaches it.
  const Reply incomplete = finish(id);
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(incomplete.body, R"({"error":"upload incomplete: sent 4 of 10 bytes"})");
  // 4 + 10 = 14 runs past the 10-byte size; that error drops the job, so its status is 404 and the
  // fake later marks the file abandoned.
  const Reply past = chunk(id, 4, "0123456789");
  EXPECT_EQ(past.body, R"({"error":"chunk is empty or runs past the file's size"})");
  EXPECT_EQ(status(id).status, 404);
  EXPECT_TRUE(eventually([&] { return abandoned(file_id); }));

  const auto [second, second_file] = started(10);
  ASSERT_EQ(chunk(second, 0, "abcd").status, 204);
  // Repeating offset 0 after 4 bytes is out of step and drops the job too; cancelling it
  // afterwards still answers 204.
  EXPECT_EQ(chunk(second, 0, "abcd").body,
            R"({"error":"upload out of step: expected offset 4, got 0"})");
  EXPECT_EQ(status(second).status, 404);
  EXPECT_EQ(cancel(second).status, 204);
  EXPECT_TRUE(eventually([&] { return abandoned(second_file); }));
}

}  // namespace
}  // namespace orvanta::testing
