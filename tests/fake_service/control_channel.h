// The fake service's control channel for tests in other processes (the browser tests): plain
// HTTP/1.1 on 127.0.0.1, JSON in and out, one request per connection. It reaches the fake only
// through FakeService's own members. Routes (see docs/testing.md):
//   GET  /users/default        GET  /users/second     POST /users          POST /invites
//   POST /nodes
//   POST /replies              POST /replies/clear    POST /faults         POST /faults/clear
//   GET  /requests             POST /requests/clear
#pragma once

#include <cstdint>
#include <memory>

#include "fake_service/fake_service.h"

namespace orvanta::testing {

class ControlChannel {
 public:
  // Listens on 127.0.0.1:port (0 picks a free one) and serves on a thread of its own. Throws
  // std::runtime_error when it cannot listen.
  ControlChannel(FakeService& service, std::uint16_t port);
  ~ControlChannel();  // stops serving and joins the thread
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
