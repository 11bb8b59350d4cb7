// Moves 1 GiB up and down between our HTTP layer and the fake object storage over TLS on
// loopback, then the same bytes with the curl command line against the same fake, and prints
// both throughputs and their ratio. Each figure is the best of three runs.
//
//   build/bench/http_throughput [MiB]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fake_service/fake_service.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace asio = boost::asio;
using namespace orvanta;

namespace {

constexpr std::size_t kChunk = 8 << 20;  // the upload module's chunk size
constexpr std::string_view kBucket = "orvanta-bench";
constexpr int kRuns = 3;

// The same 8 MiB chunk again and again, as the page would feed a PUT.
class RepeatSource : public http::BodySource {
 public:
  RepeatSource(const std::string& chunk, std::uint64_t total) : chunk_(chunk), left_(total) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_.size()));
    left_ -= n;
    co_return std::optional<std::string>(chunk_.substr(0, n));
  }

 private:
  const std::string& chunk_;
  std::uint64_t left_;
};

// Counts and drops the body, as curl -o /dev/null does.
class CountSink : public http::BodySink {
 public:
  asio::awaitable<Result<bool>> start(const http::ReplyHead&) override { co_return true; }
  asio::awaitable<Status> write(std::string_view bytes) override {
    count += bytes.size();
    co_return Status{};
  }
  std::uint64_t count = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// Runs the curl tool; its own time for the transfer (time_total), or a negative number.
double run_curl(const std::string& arguments) {
  const std::string command = "curl -sS -o /dev/null -w '%{http_code} %{time_total}' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  int status = 0;
  double seconds = -1;
  if (std::fscanf(pipe, "%d %lf", &status, &seconds) != 2) seconds = -1;
  pclose(pipe);
  if (status < 200 || status > 299) {
    std::fprintf(stderr, "curl answered %d\n", status);
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t total = mib << 20;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvanta-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  double ours_up = 1e30, ours_down = 1e30, curl_up = 1e30, curl_down = 1e30;
  {
    testing::FakeService service(testing::FakeServiceOptions{.state_dir = dir});
    const http::TransportOptions transport{.ca_file = service.ca_file().string(),
                                           .connect_to = service.connect_to()};
    Result<std::shared_ptr<http::HttpClient>> client =
        http::make_curl_client(storage_client_options(transport));
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().c_str());
      return 1;
    }
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);

    asio::io_context io;
    auto run = [&](http::Request request) {
      auto done = asio::co_spawn(io, (*client)->send(std::move(request)), asio::use_future);
      io.restart();
      io.run();
      return done.get();
    };

    for (int i = 0; i < kRuns; ++i) {
      http::Request put{.method = "PUT", .url = service.presign("PUT", kBucket, "ours.bin")};
      put.body = http::StreamedBody{std::make_shared<RepeatSource>(chunk, total), total};
      auto start = std::chrono::steady_clock::now();
      Result<http::Response> reply = run(std::move(put));
      const double up = seconds_since(start);
      if (!reply || reply->status != 200) {
        std::fprintf(stderr, "upload failed: %s\n",
                     reply ? reply->body.c_str() : reply.error().c_str());
        return 1;
      }
      ours_up = std::min(ours_up, up);

      auto sink = std::make_shared<CountSink>();
      start = std::chrono::steady_clock::now();
      reply = run({.url = service.presign("GET", kBucket, "ours.bin"), .sink = sink});
      const double down = seconds_since(start);
      if (!reply || reply->status != 200 || sink->count != total) {
        std::fprintf(stderr, "download failed: %s\n", reply ? "short body" : reply.error().c_str());
        return 1;
      }
      ours_down = std::min(ours_down, down);
    }

    // The same bytes from a file for the curl tool.
    const std::filesystem::path file = dir / "upload.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (std::uint64_t left = total; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    std::string common = "--cacert " + quoted(service.ca_file().string());
    for (const auto& entry : service.connect_to()) common += " --connect-to " + quoted(entry);
    for (int i = 0; i < kRuns; ++i) {
      const double up = run_curl(common + " -H 'Expect:' -T " + quoted(file.string()) + " " +
                                 quoted(service.presign("PUT", kBucket, "curl.bin")));
      const double down =
          run_curl(common + " " + quoted(service.presign("GET", kBucket, "curl.bin")));
      if (up < 0 || down < 0) return 1;
      curl_up = std::min(curl_up, up);
      curl_down = std::min(curl_down, down);
    }
  }
  std::filesystem::remove_all(dir);

  const double m = static_cast<double>(mib);
  std::printf("%llu MiB over TLS on loopback to the fake storage, best of %d\n",
              static_cast<unsigned long long>(mib), kRuns);
  std::printf("upload    ours %8.1f MiB/s   curl %8.1f MiB/s   ours/curl %.2f\n", m / ours_up,
              m / curl_up, curl_up / ours_up);
  std::printf("download  ours %8.1f MiB/s   curl %8.1f MiB/s   ours/curl %.2f\n", m / ours_down,
              m / curl_down, curl_down / ours_down);
  return 0;
}
