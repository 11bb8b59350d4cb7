/*
 * Drives our HTTP client for the benchmark and prepares its files. ours_upload and ours_download
 * build one Request per URL: PUT bodies streamed by RepeatSource from one shared 8 MiB chunk, and
 * GET bodies counted by a CountSink. run_all spawns every send on the executor at once and blocks
 * on the futures, timing this process from before the first spawn to after the last reply.
 * write_bench_file writes the same repeated chunk to disk for the external tools, and file_sha256
 * hashes a file to check it.
 */
#include "rig/transfers.h"

#include "crypto/fragment_cipher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>

namespace orvanta::bench {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kChunk = 8u << 20;  // the upload module's chunk size

// The same chunk again and again, as the page would feed a PUT.
class RepeatSource : public http::BodySource {
 public:
  // The chunk is shared by every source, so n parallel uploads hold one 8 MiB copy plus the pieces
  // in flight.
  RepeatSource(std::shared_ptr<const std::string> chunk, std::uint64_t total)
      : chunk_(std::move(chunk)), left_(total) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    // Each call hands out a full chunk, or whatever is left. A 20 MiB size gives 8, 8 and 4 MiB,
    // then an empty optional that ends the body. Every piece starts at the chunk's first byte, so
    // the object is the chunk repeated, the same bytes write_bench_file writes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_->size()));
    left_ -= n;
    co_return std::optional<std::string>(chunk_->substr(0, n));
  }

 private:
  std::shared_ptr<const std::string> chunk_;
  std::uint64_t left_;
};

// Counts and drops the body, as curl -o /dev/null does.
class CountSink : public http::BodySink {
 public:
  // Accepts every reply head. run_all reads count only after that request's future is ready.
  asio::awaitable<Result<bool>> start(const http::ReplyHead&) override { co_return true; }
  asio::awaitable<Status> write(std::string_view bytes) override {
    count += bytes.size();
    co_return Status{};
  }
  std::uint64_t count = 0;
};

OursResult run_all(http::HttpClient& client, const asio::any_io_executor& executor,
                   std::vector<http::Request> requests,
                   const std::vector<std::shared_ptr<CountSink>>& sinks, std::uint64_t size) {
  OursResult result;
  const SelfCost cost;
  std::vector<std::future<Result<http::Response>>> done;
  for (auto& request : requests) {
    // Every request is spawned before any get(), so all run together; the loop below waits for
    // them in order.
    done.push_back(asio::co_spawn(executor, client.send(std::move(request)), asio::use_future));
  }
  for (std::size_t i = 0; i < done.size(); ++i) {
    Result<http::Response> reply = done[i].get();
    if (!reply) {
      // A later failure overwrites an earlier one, so error keeps the last failing reason, and
      // every future is still waited on.
      result.error = reply.error();
    } else if (reply->status / 100 != 2) {
      result.error = fmt::format("status {}: {}", reply->status, reply->body.substr(0, 200));
    } else if (i < sinks.size() && sinks[i]->count != size) {
      result.error = fmt::format("short body: {} of {} bytes", sinks[i]->count, size);
    }
  }
  // The time includes the wait for the slowest reply. Peak RSS is the process's so far and is not
  // reset here.
  result.cost = cost.stop();
  result.ok = result.error.empty();
  return result;
}

}  // namespace

std::string bench_chunk() {
  std::string chunk(kChunk, '\0');
  // Byte i is i*131 mod 251; byte 2, for example, is 262 mod 251 = 11. Every value is below 251,
  // and adjacent bytes always differ.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  return chunk;
}

OursResult ours_upload(http::HttpClient& client, const asio::any_io_executor& executor,
                       const std::vector<std::string>& urls, std::uint64_t size) {
  const auto chunk = std::make_shared<const std::string>(bench_chunk());
  std::vector<http::Request> requests;
  for (const auto& url : urls) {
    http::Request put{.method = "PUT", .url = url, .low_speed = http::kStorageLowSpeed};
    put.body = http::StreamedBody{std::make_shared<RepeatSource>(chunk, size), size};
    requests.push_back(std::move(put));
  }
  return run_all(client, executor, std::move(requests), {}, size);
}

OursResult ours_download(http::HttpClient& client, const asio::any_io_executor& executor,
                         const std::vector<std::string>& urls, std::uint64_t size) {
  std::vector<http::Request> requests;
  std::vector<std::shared_ptr<CountSink>> sinks;
  for (const auto& url : urls) {
    sinks.push_back(std::make_shared<CountSink>());
    requests.push_back({.url = url, .sink = sinks.back(), .low_speed = http::kStorageLowSpeed});
  }
  return run_all(client, executor, std::move(requests), sinks, size);
}

bool write_bench_file(const std::string& file, std::uint64_t size) {
  const std::string chunk = bench_chunk();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The loop stops at the first failed write, and the final stream state reports it. A size of 0
  // leaves an empty file.
  for (std::uint64_t left = size; left > 0 && out;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

std::string file_sha256(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string piece(1 << 20, '\0');
  crypto::Sha256 sha;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // After the last short read, gcount holds the bytes actually read, and only those are hashed;
    // the loop then ends on the stream's failed state.
    sha.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  }
  // A failing finish_hex gives the empty string, just as an unreadable file does.
  return sha.finish_hex().value_or(std::string());
}

}  // namespace orvanta::bench
