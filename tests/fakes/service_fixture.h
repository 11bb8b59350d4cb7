// The one fake-service fixture: the TLS fake service on loopback and Upstreams whose real
// libcurl clients trust its CA and reach it through its connect-to entries. On it:
//   LoopbackTest  the HTTP layer's tests, with an io_context run by one thread;
//   ProxyTest     a TestApp wired to the fake, for the proxies' tests through the router.
// Plus a port nobody serves (and, through encode_component.h, a page's encodeURIComponent).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "fakes/bounded_wait.h"
#include "fakes/encode_component.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"
#include "fakes/test_app.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace orvanta::testing {

struct ServiceFixture {
  ServiceFixture() : service(FakeServiceOptions{.state_dir = state.path()}) {}

  // The fake's last request, for a failed wait's message.
  std::string last_request() const {
    const std::vector<LoggedRequest> all = service.requests();
    if (all.empty()) return "no request at the fake";
    return std::to_string(all.size()) + " requests at the fake, the last " + all.back().method +
           " " + all.back().target;
  }

  http::TransportOptions transport() const {
    return http::TransportOptions{.ca_file = service.ca_file().string(),
                                  .connect_to = service.connect_to()};
  }
  // A fresh Upstream on the fake: its own cookie store and clients.
  Upstream upstream(const Clock& clock) const {
    return make_upstream(*parse_url(service.base_url()), http::make_curl_client, clock, transport())
        .value();
  }

  TempDir state;
  FakeService service;
};

// A loopback port that nothing listens on: bound, read and released again.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A fresh fake per test and an io_context run by one thread.
class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() : runner_([this] { io.run(); }) {}
  ~LoopbackTest() override {
    // A test that failed half-way may leave a transfer waiting: stop rather than wait for it.
    work_.reset();
    io.stop();
    runner_.join();
  }

  http::TransportOptions transport() const { return fixture.transport(); }
  Upstream upstream() const { return fixture.upstream(system_clock()); }

  // Runs the coroutine on the io_context and waits for its result.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    return get_within(boost::asio::co_spawn(io, std::move(task), boost::asio::use_future),
                      "the coroutine's result", [this] { return fixture.last_request(); });
  }

  ServiceFixture fixture;
  FakeService& service = fixture.service;
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::thread runner_;
};

// A TestApp whose Upstream talks to the fake.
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
