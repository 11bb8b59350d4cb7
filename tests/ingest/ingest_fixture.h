// A TestApp signed in to the TLS fake, with the /__ingest routes' helpers: ask for plans, send a
// file in chunks, finish, and wait for states the host reaches on its own threads. Back-offs run
// on an InstantTimer (each wait noted, none slept) unless a test puts the manual clock in.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "crypto/fragment_cipher.h"
#include "fake_service/api_upload.h"
#include "fakes/drag_source_double.h"
#include "fakes/eventually.h"
#include "fakes/test_bytes.h"
#include "fakes/instant_timer.h"
#include "fakes/service_fixture.h"
#include "fakes/test_app.h"
#include "ingest/ingest.h"
#include "proxy/url_checks.h"

namespace orvanta::testing {

inline constexpr std::size_t kMiB = 1024 * 1024;

class IngestTest : public ::testing::Test {
 protected:
  explicit IngestTest(IngestOptions options = quick_options()) {
    t.app.upstream = fixture.upstream(t.clock);
    t.app.upstream.cookie_jar->set_cookie(
        t.app.upstream.base, service.issue_session(service.default_user().id) + "; Path=/; Secure");
    t.app.platform.timer = &timer;
    t.app.ingest = std::make_shared<Ingest>(options);
    t.app.platform.drag_source = &drag;
    t.app.drops = std::make_shared<Drops>(t.clock);
  }

  // Stalled connections give up after a second, so stall cases stay short.
  static IngestOptions quick_options() {
    IngestOptions o;
    o.chunk_size = kMiB;
    o.storage_low_speed = {1, std::chrono::seconds(1)};
    o.api_low_speed = {1, std::chrono::seconds(1)};
    return o;
  }

  // What the routes get, for the in-process calls: this app's ingest on the instant timer.
  IngestContext context() {
    IngestContext ctx;
    ctx.ingest = t.app.ingest;
    ctx.runtime = &t.runtime;
    ctx.clock = &t.clock;
    ctx.timer = &timer;
    ctx.upstream = t.app.upstream;
    ctx.url_check = [](std::string_view url) { return is_presigned_s3_url(url).has_value(); };
    return ctx;
  }

  Reply start(const nlohmann::json& files) {
    return t.route("POST", "/__ingest", nlohmann::json{{"files", files}}.dump());
  }
  // The job id and the file id of one started file (the test fails when it did not start).
  std::pair<std::string, std::string> started(std::uint64_t size) {
    const Reply r = start(nlohmann::json::array({{{"size", size}, {"parent", ""}}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json job = json_of(r)["jobs"][0];
    EXPECT_TRUE(job.contains("id")) << r.body;
    return {job.value("id", ""), job.value("file_id", "")};
  }
  Reply chunk(const std::string& id, std::uint64_t offset, std::string bytes) {
    return t.route("PUT", "/__ingest/" + id + "?offset=" + std::to_string(offset),
                   std::move(bytes));
  }
  // Sends bytes in chunks of step; the first reply that is not 204.
  Reply send_all(const std::string& id, std::string_view bytes, std::size_t step = kMiB) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
      Reply r = chunk(id, offset, std::string(bytes.substr(offset, step)));
      if (r.status != 204) return r;
    }
    return Reply{204, {}, {}};
  }
  Reply status(const std::string& id) { return t.route("GET", "/__ingest/" + id); }
  Reply finish(const std::string& id, nlohmann::json body = {{"name", "report.bin"}}) {
    return t.route("POST", "/__ingest/" + id + "/finish", body.dump());
  }
  std::future<Reply> finish_later(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return finish(id); });
  }
  Reply cancel(const std::string& id) { return t.route("DELETE", "/__ingest/" + id); }

  std::string fragment_key(const std::string& file_id, std::uint32_t seq) const {
    return FakeUploads::fragment_key(file_id, seq);
  }
  std::size_t requests_to(std::string_view path) const {
    return service.requests(Endpoint::api, path).size();
  }
  bool abandoned(const std::string& file_id) const {
    const auto all = service.uploads().abandoned();
    return std::find(all.begin(), all.end(), file_id) != all.end();
  }

  ServiceFixture fixture;
  FakeService& service = fixture.service;
  TestApp t;
  InstantTimer timer{t.clock};
  FakeDragSource drag;
};

}  // namespace orvanta::testing
