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
#include "crypto/fragment_cipher.h"
#include "upload/uploads.h"

namespace orvanta::testing {

inline constexpr std::string_view kBucket = "orvanta-stage";

inline nlohmann::json json_of(const Reply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

inline std::string sha256_hex(std::string_view bytes) {
  crypto::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex().value_or("");
}

// Bytes that differ from chunk to chunk, so a reordering or a gap shows in the digest.
inline std::string pattern(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  explicit UploadTest(Uploads::Options options = {}) {
    t.app.upstream = fixture.upstream(t.clock);
    t.app.uploads = std::make_shared<Uploads>(options);
  }

  std::string url(const std::string& key) const { return service.presign("PUT", kBucket, key); }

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
