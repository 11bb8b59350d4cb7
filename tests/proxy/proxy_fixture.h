// A TestApp whose Upstream talks to the TLS fake service on loopback through the real libcurl
// clients, for the proxies' tests; a port nobody serves; a page's encodeURIComponent.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/fake_service.h"
#include "fakes/service_fixture.h"
#include "fakes/test_app.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace orvanta::testing {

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
  ProxyTest() { t.app.upstream = fixture.upstream(t.clock); }

  // Points the API client at a port of the service's host that nobody serves.
  void serve_nothing() {
    const std::string port = std::to_string(closed_port());
    const http::TransportOptions transport{service.ca_file().string(),
                                           {"files.orvanta.test:" + port + ":127.0.0.1:" + port}};
    t.app.upstream = make_upstream(*parse_url("https://files.orvanta.test:" + port),
                                   http::make_curl_client, t.clock, transport)
                         .value();
  }

  Reply route(Request request) { return t.route(std::move(request)); }

  ServiceFixture fixture;
  FakeService& service = fixture.service;
  TestApp t;
};

}  // namespace orvanta::testing
