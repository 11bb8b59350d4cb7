#include "fake_service/request_log.h"

#include <algorithm>

namespace orvanta::testing {

std::string_view LoggedRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::uint64_t RequestLog::add(Endpoint endpoint, const FakeRequest& request, bool stalled,
                              std::string session_user) {
  LoggedRequest entry;
  entry.endpoint = endpoint;
  entry.method = request.method;
  entry.target = request.target;
  entry.headers = request.headers;
  entry.body_size = std::max<std::size_t>(request.body.size(), request.body_size);
  if (request.body.size() <= kLoggedBodyLimit) entry.body = request.body;
  entry.stalled = stalled;
  entry.session_user = std::move(session_user);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = next_seq_++;
    entry.seq = seq;
    entries_.push_back(std::move(entry));
  }
  added_.notify_all();
  return seq;
}

double RequestLog::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - made_)
      .count();
}

void RequestLog::answered(std::uint64_t seq, double start_ms, double end_ms) {
  std::lock_guard lock(mutex_);
  // Answers come soon after arrival: the entry is near the end.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq != seq) continue;
    it->answer_start_ms = start_ms;
    it->answer_end_ms = end_ms;
    return;
  }
}

std::size_t RequestLog::count_locked(Endpoint endpoint, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e.endpoint == endpoint && (path.empty() || e.path() == path)) ++n;
  }
  return n;
}

bool RequestLog::wait_for(Endpoint endpoint, std::string_view path, std::size_t count,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, timeout, [&] { return count_locked(endpoint, path) >= count; });
}

std::vector<LoggedRequest> RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LoggedRequest> RequestLog::of(Endpoint endpoint, std::string_view path) const {
  std::vector<LoggedRequest> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.endpoint == endpoint && (path.empty() || e.path() == path)) out.push_back(e);
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace orvanta::testing
