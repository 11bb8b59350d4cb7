/*
 * Streams a server-assembled copy of a file from an HTTP GET into a new staging file, hashes it on
 * the way, and then checks the result. fetch_server_copy builds the request and attaches a
 * CopySink. The sink and the caller share one ServerCopyState, which carries whether a success
 * head arrived, the announced digest, the staging file, the running SHA-256 and any failure text
 * the sink raised. The sink's start must run before write, because write uses the file that start
 * creates. After send returns, the caller reads that state: a sink error first, then the transport
 * result, the status, the sync, the digest and finally the length.
 */
#include "download/server_copy.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "crypto/fragment_cipher.h"
#include "download/staging_file.h"
#include "base/runtime.h"
#include "base/text.h"
#include "proxy/api_request.h"

namespace orvanta {
namespace {

namespace asio = boost::asio;

// Parses Content-Length only as a whole unsigned decimal. Empty values, trailing text or overflow
// give nothing: "12a" stops at 'a', so the end check fails.
std::optional<std::uint64_t> declared_length(const http::ReplyHead& head) {
  const auto value = find_header(head.headers, "content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// Held through a shared_ptr by both the sink and the caller, so the caller can still read it after
// send has returned.
struct ServerCopyState {
  bool head_seen = false;
  std::optional<std::string> error;  // the failure's full text, when the sink found it
  // Stays empty when the header is absent or holds characters that are not visible ASCII.
  std::string expected_digest;
  // Set by start only after a 2xx head; it stays empty if no body arrives.
  std::optional<StagingFile> file;
  crypto::Sha256 sha;
};

class CopySink final : public http::BodySink {
 public:
  CopySink(std::shared_ptr<ServerCopyState> state, const DownloadContext& context,
           const std::filesystem::path& staging, std::uint64_t size,
           std::shared_ptr<DownloadJob> job, KnownFile known)
      : state_(std::move(state)),
        runtime_(*context.runtime),
        staging_(staging),
        size_(size),
        job_(std::move(job)),
        known_(std::move(known)) {}

  // A non-2xx head returns false before any state changes: head_seen stays false and no file is
  // made.
  asio::awaitable<Result<bool>> start(const http::ReplyHead& head) override {
    if (head.status < 200 || head.status > 299) co_return false;
    ServerCopyState& s = *state_;
    s.head_seen = true;
    if (auto digest = find_header(head.headers, "x-content-sha256");
        digest && is_visible_ascii(*digest)) {
      s.expected_digest = std::string(*digest);
    }
    const auto files = find_header(head.headers, "x-files-included");
    const auto files_included = files ? parse_files_included(*files) : std::nullopt;
    // A nonzero size from the caller wins; otherwise Content-Length is used, otherwise 0. For
    // example, size 0 with Content-Length 500 gives a total of 500.
    const std::uint64_t total = size_ != 0 ? size_ : declared_length(head).value_or(0);
    job_->update([&](DownloadStatus& st) {
      if (files_included) st.files_included = files_included;
      st.total = total;
    });
    // The error text is kept in the state so that the caller reports it rather than the
    // transport's.
    auto file = StagingFile::create(staging_);
    if (!file) {
      s.error = "Couldn't write the download: " + file.error();
      co_return fail(*s.error);
    }
    s.file.emplace(std::move(*file));
    co_return true;
  }

  asio::awaitable<Status> write(std::string_view bytes) override {
    ServerCopyState& s = *state_;
    // A size from the page stops capping the copy once the server announces a digest. With
    // known.size 100, size_from_plan false and a digest present, bytes are not bounded.
    const bool bounded = known_.size && (known_.size_from_plan || s.expected_digest.empty());
    // With 90 bytes already written and 20 arriving against a size of 100, the copy fails before
    // anything is written.
    if (bounded && s.file->written() + bytes.size() > *known_.size) {
      s.error =
          fmt::format("Download interrupted: more than the file's {} bytes arrived", *known_.size);
      co_return fail(*s.error);
    }
    // Hashing and writing run together on the blocking pool, off the strand.
    auto write = [&s, bytes]() -> Status {
      s.sha.update(bytes);
      return s.file->write(bytes);
    };
    Status written = co_await run_blocking(runtime_, write);
    if (!written) {
      s.error = "Write failed: " + written.error();
      co_return fail(*s.error);
    }
    // Progress is counted only after the write succeeds.
    job_->got.fetch_add(bytes.size());
    co_return Status{};
  }

 private:
  std::shared_ptr<ServerCopyState> state_;
  Runtime& runtime_;
  std::filesystem::path staging_;
  std::uint64_t size_;
  std::shared_ptr<DownloadJob> job_;
  KnownFile known_;
};

// Uses the JSON body's "error" string when there is one; otherwise, for example, "Server download
// failed (HTTP 404)". The status is kept as http_status.
DownloadFailure refusal(const http::Response& reply) {
  const auto body = json_or_null(reply.body);
  std::string error;
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) error = *it;
  }
  if (error.empty()) error = fmt::format("Server download failed (HTTP {})", reply.status);
  return {std::move(error), static_cast<std::uint16_t>(reply.status)};
}

}  // namespace

// Only one '+' is stripped: "+12" gives 12, while "+" and "++3" give nothing.
std::optional<std::uint64_t> parse_files_included(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

asio::awaitable<std::expected<DeliveredFile, DownloadFailure>> fetch_server_copy(
    const DownloadContext& context, std::string path, const std::filesystem::path& staging,
    std::uint64_t size, std::shared_ptr<DownloadJob> job, KnownFile known) {
  using Failed = std::unexpected<DownloadFailure>;
  auto request = job_request(context.upstream, context.account.get(), context.session, "GET", path);
  if (!request) co_return Failed(DownloadFailure{"Couldn't reach the server: " + request.error()});
  request->low_speed = context.api_low_speed;
  auto state = std::make_shared<ServerCopyState>();
  request->sink = std::make_shared<CopySink>(state, context, staging, size, job, known);
  Result<http::Response> reply = co_await context.upstream.api_client->send(std::move(*request));

  // Checked before the reply, so the sink's own text is reported whatever the reply holds.
  if (state->error) co_return Failed(DownloadFailure{*state->error});
  if (!reply) {
    // head_seen tells a body cut after a 2xx head apart from a failure before any head.
    co_return Failed(DownloadFailure{
        (state->head_seen ? "Download interrupted: " : "Couldn't reach the server: ") +
        reply.error()});
  }
  if (reply->status < 200 || reply->status > 299) co_return Failed(refusal(*reply));

  if (!state->file) {
    // A reply without a body part still leaves an empty file to hand on.
    auto file = StagingFile::create(staging);
    if (!file) co_return Failed(DownloadFailure{"Couldn't write the download: " + file.error()});
    state->file.emplace(std::move(*file));
  }
  // The length is taken before the sync; it is what the final length check compares.
  const std::uint64_t written = state->file->written();
  // Runs on the blocking pool. Afterwards the descriptor is closed, so no further write can
  // succeed.
  auto sync = [&state]() { return state->file->sync_and_close(); };
  Status synced = co_await run_blocking(*context.runtime, sync);
  if (!synced) co_return Failed(DownloadFailure{"Write failed: " + synced.error()});
  // Set only once the bytes are on the disk.
  job->update([](DownloadStatus& st) { st.stage = "verify"; });

  auto digest = state->sha.finish_hex();
  if (!digest) co_return Failed(DownloadFailure{"Write failed: " + digest.error()});
  // The server's digest wins over the plan's. A plan hash and a different header hash are compared
  // against the header.
  const std::string& expected =
      !state->expected_digest.empty() ? state->expected_digest : known.sha256;
  if (!expected.empty() && !crypto::same_digest(expected, *digest)) {
    co_return Failed(DownloadFailure{"Server copy failed SHA-256 verification"});
  }
  // Nothing vouches for the bytes: at least the length the plan gave must hold, or a copy cut
  // by a clean close would pass as whole.
  if (expected.empty() && known.size && written != *known.size) {
    // For example, with a plan size of 1000, no digest and 800 bytes written, the message is
    // "Download interrupted: 800 of 1000 bytes arrived". Any known size is checked here, whether
    // or not it came from the plan.
    co_return Failed(DownloadFailure{
        fmt::format("Download interrupted: {} of {} bytes arrived", written, *known.size)});
  }
  // verified is true only when some digest was compared and matched.
  co_return DeliveredFile{std::move(*digest), !expected.empty()};
}

}  // namespace orvanta
