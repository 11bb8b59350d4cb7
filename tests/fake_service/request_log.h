// Every request the fake service read, in arrival order, for tests to inspect afterwards.
// Thread-safe: the listener threads append while a test reads copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/http_message.h"

namespace orvanta::testing {

enum class Endpoint { api, storage };

struct LoggedRequest {
  Endpoint endpoint = Endpoint::api;
  std::string method;
  std::string target;
  HeaderList headers;
  std::size_t body_size = 0;
  std::optional<std::string> body;  // kept when at most kLoggedBodyLimit bytes
  bool stalled = false;             // the fake never answered it (body not read)
  // The account whose session the request's cookie named when it arrived (also one closed
  // since), empty for none: whose session each request of a job went under.
  std::string session_user;
  std::uint64_t seq = 0;  // the order of arrival, never reused
  // When the handler began and finished its answer, in ms since the log was made (steady
  // clock); unset until answered. Benchmarks leave the fake's own work out with them.
  std::optional<double> answer_start_ms;
  std::optional<double> answer_end_ms;

  std::optional<std::string_view> header(std::string_view name) const {
    return header_value(headers, name);
  }
  // The target before '?'.
  std::string_view path() const;
};

inline constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

class RequestLog {
 public:
  // Returns the entry's seq. session_user: see LoggedRequest.
  std::uint64_t add(Endpoint endpoint, const FakeRequest& request, bool stalled = false,
                    std::string session_user = {});
  // The ms since the log was made, on its steady clock.
  double now_ms() const;
  // Records how long the handler took for the entry of seq (if still logged).
  void answered(std::uint64_t seq, double start_ms, double end_ms);
  std::vector<LoggedRequest> all() const;
  // Only the requests of one endpoint, optionally only those whose path equals path.
  std::vector<LoggedRequest> of(Endpoint endpoint, std::string_view path = {}) const;
  void clear();
  // Blocks until at least count requests of endpoint (and path, when given) are logged, or
  // timeout passes; true when they are.
  bool wait_for(Endpoint endpoint, std::string_view path, std::size_t count,
                std::chrono::milliseconds timeout) const;

 private:
  std::size_t count_locked(Endpoint endpoint, std::string_view path) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<LoggedRequest> entries_;
  std::uint64_t next_seq_ = 1;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

}  // namespace orvanta::testing
