// A TestApp whose storage client reaches the TLS storage fake, with the upload routes' helpers:
// start a job, send chunks, finish, and wait for a state the host reaches on its own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/service_fixture.h"
#include "fakes/test_app.h"
#include "fakes/test_bytes.h"
#include "crypto/fragment_cipher.h"
#include "upload/uploads.h"

namespace orvanta::testing {

inline constexpr std::string_view kStageBucket = "orvanta-stage";

class UploadTest : public ::testing::Test {
 protected:
  explicit UploadTest(Uploads::Options options = {}) {
    t.app.upstream = fixture.upstream(t.clock);
    t.app.uploads = std::make_shared<Uploads>(options);
  }

  std::string url(const std::string& key) const {
    return service.presign("PUT", kStageBucket, key);
  }

  Reply start(const std::string& key, std::uint64_t size, std::string content_type = {}) {
    nlohmann::json body = {{"url", url(key)}, {"size", size}};
    if (!content_type.empty()) body["content_type"] = content_type;
    return t.route("POST", "/__upload", body.dump());
  }
  // The id of a started job (the test fails when it did not start).
  std::string started(const std::string& key, std::uint64_t size, std::string type = {}) {
    const Reply r = start(key, size, std::move(type));
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r).value("id", std::string());
  }
  Reply chunk(const std::string& id, std::uint64_t offset, std::string bytes) {
    return t.route("PUT", "/__upload/" + id + "?offset=" + std::to_string(offset),
                   std::move(bytes));
  }
  Reply status(const std::string& id) { return t.route("GET", "/__upload/" + id); }
  Reply finish(const std::string& id) { return t.route("POST", "/__upload/" + id + "/finish"); }
  Reply cancel(const std::string& id) { return t.route("DELETE", "/__upload/" + id); }

  ServiceFixture fixture;
  FakeService& service = fixture.service;
  TestApp t;
};

}  // namespace orvanta::testing
