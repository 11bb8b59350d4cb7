// The route /__download and the job table without a running task: the fetch limit, the start
// checks (node ids, the two kind tables and which flag wins), a status read once, DELETE, the
// 600 s sweep on an injected clock, and the missing Downloads folder (made, or the start
// refused in words).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "base/errno_words.h"
#include "download/download_route.h"
#include "download/downloads_folder.h"
#include "download/plan.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A mebibyte in bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The lookup answers only HOME. nullopt stands for an unset HOME and "" for an empty one.
EnvLookup home_env(std::optional<std::string> home) {
  return [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
}

// A table of jobs whose "tasks" are records the test ends by hand.
struct RouteFixture {
  Downloads jobs{home_env("/home/robin"), [] { return std::nullopt; }};
  TempDir staging;
  ManualClock clock;

  // Runs one request to completion on its own io_context: co_spawn into a future, run until there
  // is no work left, then get the reply, which rethrows anything the handler threw. A non-null
  // table replaces the fixture's jobs.
  Reply send(const std::string& method, const std::string& path, std::string body = {},
             Downloads* table = nullptr) {
    Request request;
    request.method = method;
    request.path = path;
    request.body = WipedString(body);
    // This task context carries only a staging folder and no service clients, which is why
    // well-formed starts get 503.
    DownloadContext task;
    task.staging_folder = staging.path();
    asio::io_context io;
    auto reply = asio::co_spawn(
        io, handle_download(DownloadRouteContext{table ? *table : jobs, task}, request),
        asio::use_future);
    io.run();
    return reply.get();
  }

  // A job whose task has already ended in state (or still runs, for "running").
  std::string add_job(const std::string& state) {
    // The callback is how the table launches a task. Here it only captures the job and returns an
    // AbortTask that marks the job's task ended when run.
    std::shared_ptr<DownloadJob> made;
    // The job's start time is the manual clock's monotonic time, which the 600-second sweep is
    // measured against.
    const std::string id = jobs.start(clock.monotonic_now(), [&](const std::string&, auto job) {
      made = job;
      // Weak: the job keeps its abort handle, so a strong capture would keep the job forever.
      return AbortTask([weak = std::weak_ptr(job)] {
        if (auto held = weak.lock()) held->task_ended();
      });
    });
    // "running" leaves the task open. Any other state is written and the task ended, which lets
    // the job be reported once and swept.
    if (state != "running") {
      made->update([&](DownloadStatus& s) { s.state = state; });
      made->task_ended();
    }
    return id;
  }
};

// Throws on a body that is not JSON, which fails the test.
json body_of(const Reply& reply) {
  return json::parse(reply.body);
}

TEST(DownloadRoute, FetchLimitCountsFragmentsAgainstTheBudget) {
  struct Case {
    std::uint64_t size;
    std::size_t fragments;
    std::size_t limit;
  } cases[] = {
      {100 * kMiB, 100, 16},  // small fragments: the cap
      {600 * kMiB, 3, 3},     // never more fetches than fragments
      {1000 * kMiB, 10, 4},   // large fragments: the floor of 4
      {0, 0, 1},              // nothing to fetch: one, for the empty file
      {5, 1, 1},
      {256 * kMiB, 64, 16},  // 4 MiB each: the budget allows 64, the cap 16
      {1200 * kMiB, 20, 4},  // 60 MiB each: the budget allows 4
      {1024 * kMiB, 128, 16},
      {3 * kMiB, 1000, 16},  // fragments smaller than a byte on average count as 1 byte
  };
  for (const Case& c : cases) {
    // Every case fits min(fragments, max(4, min(16, 256 MiB / average fragment size))), with no
    // fragments giving 1. For example, 1200 MiB in 20 fragments averages 60 MiB, 256 / 60 rounds
    // down to 4, and the floor keeps it at 4.
    EXPECT_EQ(fetch_limit(c.size, c.fragments), c.limit) << c.size << " / " << c.fragments;
  }
}

// The cases cover, in order: JSON shape and types ("bad download request"), the node id ('/' and a
// space are refused, letters, digits, '-' and '_' pass), the preview table, and then the open
// checks.
TEST(DownloadRoute, StartChecksComeInOrderAndSeeBothNames) {
  struct Case {
    std::string body;
    int status;  // 0: the checks let the job start
    std::string error;
  } cases[] = {
      {"not json", 400, "bad download request"},
      {R"({"name": "a.txt"})", 400, "bad download request"},
      {R"({"node_id": "fil_1"})", 400, "bad download request"},
      {R"({"node_id": "fil_1", "name": "a.txt", "size": "12"})", 400, "bad download request"},
      {R"({"node_id": "fil_1", "name": "a.txt", "open": 1})", 400, "bad download request"},
      {R"({"node_id": "", "name": "a.txt"})", 400, "bad file id"},
      {R"({"node_id": "fil/1", "name": "a.txt"})", 400, "bad file id"},
      {R"({"node_id": "fil 1", "name": "a.txt"})", 400, "bad file id"},
      {R"({"node_id": "Ab-9_z", "name": "a.txt"})", 0, ""},
      // Preview: its own table; it comes before the open checks.
      {R"({"node_id": "f", "name": "Plan.PAGES", "look": true})", 0, ""},
      {R"({"node_id": "f", "name": "notes.txt", "look": true})", 400,
       "no preview for this kind of file"},
      {R"({"node_id": "f", "name": "README", "look": true})", 400,
       "no preview for this kind of file"},
      {R"({"node_id": "f", "name": "Sums.xlsm", "look": true})", 0, ""},
      {R"({"node_id": "f", "name": "a.docx", "look": true, "open": true, "folder": true})", 400,
       "only files can be previewed"},
      {R"({"node_id": "f", "name": "a.docx", "look": true, "open": true})", 400,
       "only files can be previewed"},
      {R"({"node_id": "f", "name": "Reports", "look": true, "folder": true})", 400,
       "only files can be previewed"},
      // Open: never a kind that runs code, by the raw name or the safe one.
      {R"({"node_id": "f", "name": "Reports", "open": true, "folder": true})", 400,
       "only files can be opened"},
      {R"({"node_id": "f", "name": "Reports", "folder": true})", 0, ""},
      {R"({"node_id": "f", "name": "Sums.xlsm", "open": true})", 422,
       std::string(kRunsCodeRefusal)},
      {R"({"node_id": "f", "name": "Tool.app  ", "open": true})", 422,
       std::string(kRunsCodeRefusal)},
      {R"({"node_id": "f", "name": "a/b.PKG", "open": true})", 422, std::string(kRunsCodeRefusal)},
      {R"({"node_id": "f", "name": "logo.svg", "open": true})", 422, std::string(kRunsCodeRefusal)},
      {R"({"node_id": "f", "name": "report.pdf", "open": true})", 0, ""},
      {R"({"node_id": "f", "name": ".sh", "open": true})", 0, ""},  // no extension
      {R"({"node_id": "f", "name": "install.sh", "download": true})", 0, ""},
  };
  // The kinds that run code on Linux, refused for open and fine to download.
  for (const char* kind :
       {"desktop", "AppImage", "run", "sh", "deb", "rpm", "snap", "flatpakref"}) {
    const std::string name = std::string("thing.") + kind;
    // refuse_start gives an optional refusal: with open set it must hold status 422, and without
    // open it must be empty, because saving these kinds is allowed.
    EXPECT_EQ(refuse_start({.node_id = "f", .name = name, .open = true})->status, 422) << name;
    EXPECT_FALSE(refuse_start({.node_id = "f", .name = name})) << name;
  }

  RouteFixture t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starts that pass would get 503 from this fixture, so they are checked through
    // parse_start_request and refuse_start directly.
    if (c.status == 0) {
      auto req = parse_start_request(c.body);
      ASSERT_TRUE(req);
      EXPECT_FALSE(refuse_start(*req));
      continue;
    }
    // Refused starts go through the whole route, so the status and the JSON error body are both
    // checked.
    const Reply reply = t.send("POST", "/__download", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(body_of(reply), (json{{"error", c.error}}));
  }
  // Every refusal happened before a job was added to the table.
  EXPECT_EQ(t.jobs.size(), 0u) << "a refused start makes no job";
}

TEST(DownloadRoute, WithoutTheServiceClientsAStartIsRefusedWith503) {
  RouteFixture t;
  for (const char* body : {R"({"node_id":"n1","name":"a.txt","size":1,"open":true})",
                           R"({"node_id":"n1","name":"Plan.PAGES","size":1,"look":true})"}) {
    // Both an open and a look that pass every check are refused with 503, and no job is made.
    const Reply reply = t.send("POST", "/__download", body);
    EXPECT_EQ(reply.status, 503) << body;
    EXPECT_EQ(body_of(reply), (json{{"error", "not connected to the service"}})) << body;
  }
  EXPECT_EQ(t.jobs.size(), 0u);
}

TEST(DownloadRoute, AnEndedJobIsReportedOnceThenUnknown) {
  RouteFixture t;
  const std::string running = t.add_job("running");
  const std::string done = t.add_job("done");
  const std::string failed = t.add_job("error");

  const Reply first = t.send("GET", "/__download/" + running);
  EXPECT_EQ(first.status, 200);
  // A new job has fetched nothing, is at stage "plan" and is not verified. nlohmann::json writes
  // keys in sorted order, so the body compares as text.
  EXPECT_EQ(
      first.body,
      R"({"disk_unencrypted":false,"got":0,"stage":"plan","state":"running","total":0,"verified":false})");
  // Reading a running job does not remove it.
  EXPECT_EQ(t.send("GET", "/__download/" + running).status, 200) << "a running job stays";

  // The read that reports an ended job also removes it, so the next read gets 404.
  for (const std::string& id : {done, failed}) {
    const Reply once = t.send("GET", "/__download/" + id);
    EXPECT_EQ(once.status, 200);
    EXPECT_NE(body_of(once)["state"], "running");
    const Reply again = t.send("GET", "/__download/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(body_of(again), (json{{"error", "unknown download"}}));
  }
  // Only the running job is left.
  EXPECT_EQ(t.jobs.size(), 1u);

  // DELETE answers 204 whether or not the job exists, and the job is gone after it.
  EXPECT_EQ(t.send("DELETE", "/__download/" + running).status, 204);
  EXPECT_EQ(t.send("GET", "/__download/" + running).status, 404);
  // An id the table never had also gets 204.
  EXPECT_EQ(t.send("DELETE", "/__download/0123456789abcdef0123456789abcdef").status, 204);
  EXPECT_EQ(t.jobs.size(), 0u);

  // Every pair other than POST /__download and GET or DELETE /__download/<id> gets 405, including
  // an empty id and an id with a slash.
  struct Wrong {
    std::string method, path;
  } wrong[] = {{"POST", "/__download/abc"}, {"GET", "/__download"},     {"DELETE", "/__download"},
               {"PUT", "/__download/abc"},  {"GET", "/__download/a/b"}, {"GET", "/__download/"}};
  for (const Wrong& w : wrong) {
    const Reply reply = t.send(w.method, w.path);
    EXPECT_EQ(reply.status, 405) << w.method << " " << w.path;
    EXPECT_EQ(body_of(reply), (json{{"error", "method not allowed"}}));
  }
}

// Trace: ended and running start at 0 s, late at 598 s, and a fourth job at 599 s. At 600 s a
// fifth start sweeps ended, which is exactly 600 s old, so the table holds four again.
TEST(DownloadRoute, EndedJobsNobodyReadsAreSweptAt600Seconds) {
  RouteFixture t;
  const std::string ended = t.add_job("done");
  const std::string running = t.add_job("running");
  t.clock.advance(598);
  const std::string late = t.add_job("error");  // ended, but younger
  t.clock.advance(1);                           // 599 s after the first two
  t.add_job("running");
  // A sweep runs when a job starts, and at 599 s nothing qualifies.
  EXPECT_EQ(t.jobs.size(), 4u) << "599 s: everything stays";
  t.clock.advance(1);  // 600 s
  t.add_job("running");
  // The boundary is inclusive: an age of 600 s is enough.
  EXPECT_EQ(t.jobs.size(), 4u) << "600 s: the ended job is gone, the running one stays";
  EXPECT_EQ(t.send("GET", "/__download/" + ended).status, 404);
  EXPECT_EQ(t.send("GET", "/__download/" + running).status, 200);
  // late is only 2 s old here, and an ended job stays until it is read or swept.
  EXPECT_EQ(t.send("GET", "/__download/" + late).status, 200);
}

// Without HOME even PUT gets 500 rather than 405, so the folder check comes before the method
// check.
TEST(DownloadRoute, NoHomeFolderAnswersEveryMethodWith500) {
  RouteFixture t;
  Downloads homeless(home_env(std::nullopt), [] { return std::nullopt; });
  for (const char* method : {"POST", "GET", "DELETE", "PUT"}) {
    const Reply reply = t.send(method, "/__download", R"({"node_id":"f","name":"a"})", &homeless);
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(body_of(reply), (json{{"error", "No Downloads folder: unknown path"}}));
  }
  Downloads empty_home(home_env(""), [] { return std::nullopt; });
  // An empty HOME is treated like an unset one.
  EXPECT_EQ(t.send("GET", "/__download/x", {}, &empty_home).status, 500);
}

TEST(DownloadsFolder, AMissingFolderIsMadeWithItsParentsUnderTheUmask) {
  TempDir home;
  // With umask 022 every level created gets 0777 & ~022 = 0755.
  const mode_t old = ::umask(022);
  const auto folder = home / "deep/er/Downloads";
  ASSERT_TRUE(ensure_downloads_folder(folder));
  ::umask(old);
  for (const auto& made : {home / "deep", home / "deep/er", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  // Calling again on a folder that exists succeeds.
  EXPECT_TRUE(ensure_downloads_folder(folder)) << "an existing folder is fine";
}

TEST(DownloadsFolder, ARefusalNamesTheFolderAndTheReasonInWords) {
  TempDir home;
  write_file(home / "Downloads", "a file, not a folder");
  write_file(home / "blocked", "a file");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {home / "Downloads", "a file is in the way of the folder"},
      {home / "blocked/Downloads", "a file is in the way of the folder"},
  };
  // A file at the folder's own path and a file where a parent should be give the same words.
  for (const auto& [folder, words] : cases) {
    SCOPED_TRACE(folder);
    const Status made = ensure_downloads_folder(folder);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(),
              "Couldn't make your Downloads folder (" + folder.string() + "): " + words);
  }
}

TEST(DownloadsFolder, SystemErrorsReadAsWords) {
  const std::pair<int, std::string> cases[] = {
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {ENOENT, "it isn't there"},
      {ENOSPC, "the disk is full"},
      {EROFS, "the disk is read-only"},
      {EDQUOT, "your disk quota is used up"},
      {EIO, "the disk reported a read or write error"},
      {12345, "an unexpected error (code 12345)"},
  };
  // EACCES and EPERM share their words. An unknown code shows its number.
  for (const auto& [error, words] : cases) EXPECT_EQ(errno_words(error), words) << error;
}

// A plain save or a folder save is refused with the folder's error when Downloads cannot be made,
// and no job is added.
TEST(DownloadRoute, ASaveIsRefusedBeforeAnyJobWhenDownloadsCantBeMade) {
  TempDir home;
  write_file(home / "Downloads", "a file, not a folder");
  RouteFixture t;
  Downloads table(home_env(home.path().string()), [] { return std::nullopt; });
  for (const char* body :
       {R"({"node_id":"f","name":"a.txt"})", R"({"node_id":"f","name":"Reports","folder":true})"}) {
    SCOPED_TRACE(body);
    const Reply reply = t.send("POST", "/__download", body, &table);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(
        body_of(reply),
        (json{{"error", "Couldn't make your Downloads folder (" + (home / "Downloads").string() +
                            "): a file is in the way of the folder"}}));
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orvanta::testing
