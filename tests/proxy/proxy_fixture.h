// A TestApp whose Upstream talks to the TLS fake service on loopback through the real libcurl
// clients, for the proxies' tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/fake_service.h"
#include "fakes/temp_dir.h"
#include "fakes/test_app.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace orvanta::testing {

inline Upstream upstream_for(std::string_view base, const std::filesystem::path& ca_file,
                             std::vector<std::string> connect_to, const Clock& clock) {
  const std::optional<Url> url = parse_url(base);
  if (!url) throw std::runtime_error("bad base URL " + std::string(base));
  Result<Upstream> up = make_upstream(*url, http::make_curl_client, clock,
                                      http::TransportOptions{ca_file.string(), connect_to});
  if (!up) throw std::runtime_error(up.error());
  return std::move(*up);
}

// A loopback port that nothing listens on: bound, read and released again.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Percent-encodes everything but the unreserved characters, as a page's encodeURIComponent.
inline std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    t.app.upstream =
        upstream_for(service.base_url(), service.ca_file(), service.connect_to(), t.clock);
  }

  // Points the API client at a port of the service's host that nobody serves.
  void serve_nothing() {
    const std::string port = std::to_string(closed_port());
    t.app.upstream = upstream_for("https://files.orvanta.test:" + port, service.ca_file(),
                                  {"files.orvanta.test:" + port + ":127.0.0.1:" + port}, t.clock);
  }

  Reply route(Request request) { return t.route(std::move(request)); }

  TempDir dir;
  FakeService service{FakeServiceOptions{.state_dir = dir.path()}};
  TestApp t;
};

}  // namespace orvanta::testing
