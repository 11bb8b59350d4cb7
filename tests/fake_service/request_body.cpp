#include "fake_service/request_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdFree>;

MdContext start_digest(const char* name) {
  MdContext ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestInit_ex(ctx.get(), name[0] == 'S' ? EVP_sha256() : EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("digest init failed");
  }
  return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) throw std::runtime_error("digest failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

void update_digests(EVP_MD_CTX* sha, EVP_MD_CTX* md5, const char* data, std::size_t n) {
  if (EVP_DigestUpdate(sha, data, n) != 1 || EVP_DigestUpdate(md5, data, n) != 1) {
    throw std::runtime_error("digest failed");
  }
}

// The nearest byte count at which a fault strikes, past what was read.
std::optional<std::size_t> next_threshold(const std::optional<Fault>& fault, std::uint64_t read) {
  std::optional<std::size_t> next;
  if (!fault) return next;
  for (const auto& at :
       {fault->refuse_after, fault->cut_request_after, fault->stall_request_after}) {
    if (at && *at > read && (!next || *at < *next)) next = at;
  }
  return next;
}

}  // namespace

asio::awaitable<BodyRead> read_request_body(TlsStream& stream, beast::flat_buffer& buffer,
                                            BodyParser& parser, FakeRequest& request,
                                            const std::optional<Fault>& fault, bool keep,
                                            std::optional<std::chrono::milliseconds> idle_limit) {
  MdContext sha;
  MdContext md5;
  if (!keep) {
    sha = start_digest("SHA256");
    md5 = start_digest("MD5");
  }
  std::vector<char> piece(kReadPiece);
  std::uint64_t read = 0;
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (fault && fault->body_idle_timeout) idle_limit = fault->body_idle_timeout;

  // A watchdog over each read: when no byte came in time it cancels the read, which then ends
  // in error. Its handler runs on the connection's strand, as the reads do; a round number
  // tells a stale expiry from the current one.
  asio::steady_timer watchdog(co_await asio::this_coro::executor);
  auto round = std::make_shared<std::uint64_t>(0);
  auto timed_out = std::make_shared<bool>(false);
  auto& socket = beast::get_lowest_layer(stream).socket();

  for (;;) {
    if (fault) {
      if (fault->refuse_after && read >= *fault->refuse_after) {
        Fault answer = *fault;
        if (!answer.status) answer.status = 403;
        if (answer.s3_code.empty() && *answer.status == 403) answer.s3_code = "AccessDenied";
        co_return BodyRead{BodyEnd::answer, answer};
      }
      if (fault->cut_request_after && read >= *fault->cut_request_after) {
        co_return BodyRead{BodyEnd::cut, {}};
      }
      if (fault->stall_request_after && read >= *fault->stall_request_after) {
        co_return BodyRead{BodyEnd::stall, {}};
      }
    }
    if (parser.is_done()) break;

    std::size_t want = kReadPiece;
    if (auto next = next_threshold(fault, read)) want = std::min<std::uint64_t>(want, *next - read);
    if (fault && fault->read_rate)
      want = std::min(want, std::max<std::size_t>(1, *fault->read_rate / 20));
    parser.get().body().data = piece.data();
    parser.get().body().size = want;

    beast::error_code ec;
    if (idle_limit) {
      // Some bytes at a time, so that the limit counts from the last byte, not from the start
      // of a whole piece.
      const std::uint64_t this_round = ++*round;
      watchdog.expires_after(*idle_limit);
      watchdog.async_wait(
          [round, this_round, timed_out, &socket](const boost::system::error_code& waited) {
            if (waited || *round != this_round) return;
            *timed_out = true;
            beast::error_code ignored;
            socket.cancel(ignored);
          });
      auto [read_error, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      ++*round;
      watchdog.cancel();
      if (*timed_out) {
        Fault answer = fault.value_or(Fault{});
        answer.status = 400;
        answer.s3_code = "RequestTimeout";
        co_return BodyRead{BodyEnd::answer, answer};
      }
      ec = read_error;
    } else {
      auto [read_error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      ec = read_error;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return BodyRead{BodyEnd::broken, {}};

    const std::size_t got = want - parser.get().body().size;
    if (keep) {
      request.body.append(piece.data(), got);
    } else {
      update_digests(sha.get(), md5.get(), piece.data(), got);
    }
    read += got;
    request.body_size = read;

    if (fault && fault->read_rate && *fault->read_rate > 0) {
      const auto due = started + std::chrono::microseconds(read * 1'000'000 / *fault->read_rate);
      if (due > std::chrono::steady_clock::now()) {
        timer.expires_at(due);
        co_await timer.async_wait(kTuple);
      }
    }
  }
  request.body_kept = keep;
  if (!keep) {
    request.body_sha256 = finish_digest(sha.get());
    request.body_etag = "\"" + finish_digest(md5.get()) + "\"";
  }
  co_return BodyRead{BodyEnd::complete, {}};
}

}  // namespace orvanta::testing
