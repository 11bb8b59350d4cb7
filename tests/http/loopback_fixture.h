// The product's HTTP layer against the fake service on loopback: a fresh fake per test, an
// io_context run by one thread, and an Upstream whose clients trust the fake's CA and reach it
// through its connect-to entries.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "fake_service/fake_service.h"
#include "fakes/temp_dir.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace orvanta::testing {

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() : runner_([this] { io.run(); }) {}
  ~LoopbackTest() override {
    // A test that failed half-way may leave a transfer waiting: stop rather than wait for it.
    work_.reset();
    io.stop();
    runner_.join();
  }

  http::TransportOptions transport() const {
    return {.ca_file = service.ca_file().string(), .connect_to = service.connect_to()};
  }

  Upstream upstream() {
    Result<Upstream> up = make_upstream(*parse_url(service.base_url()), http::make_curl_client,
                                        system_clock(), transport());
    if (!up) throw std::runtime_error(up.error());
    return *up;
  }

  // Runs the coroutine on the io_context and waits for its result.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  TempDir dir;
  FakeService service{FakeServiceOptions{.state_dir = dir.path()}};
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::thread runner_;
};

}  // namespace orvanta::testing
