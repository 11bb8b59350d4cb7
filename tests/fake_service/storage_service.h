// The object-storage stand-in: presigned PUT, GET and HEAD of whole objects, GET with a byte
// range, and S3's XML error documents for refusals. It is as strict as S3: SigV4 links checked
// on the fake's clock, every x-amz-* header signed, a PUT states its length and is not chunked,
// a body idle past the limit times out, and a PUT that does not end stores nothing. It answers any
// host under the storage domain, virtual-host or path style; the client reaches it through a
// connect-to mapping that keeps the presigned URL's host and port 443.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/fault_table.h"
#include "fake_service/object_store.h"
#include "fake_service/presigner.h"
#include "fake_service/tls_server.h"

namespace orvanta::testing {

class StorageService final : public HttpHandler {
 public:
  StorageService(ObjectStore& objects, Presigner& signer, FaultTable& faults)
      : objects_(objects), signer_(signer), faults_(faults) {}

  std::optional<Fault> fault_for(const FakeRequest& head) override;
  bool keep_body(const FakeRequest& head) override;
  // PUT without content-length: 411 MissingContentLength; chunked: 501 NotImplemented; over
  // 5 GiB: 400 EntityTooLarge. Read before the body, as S3 answers them.
  std::optional<FakeReply> refuse_head(const FakeRequest& head) override;
  std::optional<std::chrono::milliseconds> body_idle_limit() override {
    return std::chrono::milliseconds(idle_limit_ms_.load());
  }
  // How long a PUT body may go without a byte (S3's idle limit, 20 s at start).
  void set_body_idle_limit(std::chrono::milliseconds limit) { idle_limit_ms_ = limit.count(); }
  // Off: request bodies are only counted and hashed, never held (large benchmarks). On at start.
  void keep_bodies(bool keep) { keep_bodies_ = keep; }
  FakeReply answer(FakeRequest request, const std::optional<Fault>& fault) override;

 private:
  FakeReply get(const FakeRequest& request, const StorageAddress& address, const Fault& fault);
  FakeReply put(FakeRequest& request, const StorageAddress& address);

  ObjectStore& objects_;
  Presigner& signer_;
  FaultTable& faults_;
  std::atomic<bool> keep_bodies_{true};
  std::atomic<std::int64_t> idle_limit_ms_{20'000};
};

// S3's error document with that code and message (content-type application/xml).
FakeReply s3_error(int status, std::string_view code, std::string_view message);

// The code S3 gives with a status when a test names none.
std::string_view default_s3_code(int status);

}  // namespace orvanta::testing
