// A small blocking HTTPS client for tests of the fake itself: it verifies the server against
// the fake's CA for the URL's host name (or IP address) and connects to 127.0.0.1 the way the
// fake's connect-to entries map names. Not the product's HTTP layer.
#pragma once

#include <chrono>
#include <string>

#include "fake_service/fake_service.h"

namespace orvanta::testing {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // https://host[:port]/path?query
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  // When not empty: these bytes are written as they are in place of a request built from
  // method, headers and body (requests a well-behaved client never sends). url still says
  // where to connect.
  std::string raw;
  bool hang_up = false;  // with raw: drop the connection once it is written, reading nothing
};

struct ClientReply {
  int status = 0;  // 0 when no reply head arrived
  HeaderList headers;
  std::string body;   // what arrived, also when the exchange broke
  std::string error;  // empty when the exchange completed

  std::optional<std::string_view> header(std::string_view name) const {
    return header_value(headers, name);
  }
};

// Where a fake listens and which CA it uses.
struct FakeEndpoints {
  std::string service_host;
  std::uint16_t port = 0;
  std::uint16_t storage_port = 0;
  std::filesystem::path ca_file;
};

// Sends request to the fake: the service host goes to its API port, port 443 (storage URLs)
// to its storage port, any other host to the port in the URL.
ClientReply fetch(const FakeEndpoints& fake, const ClientRequest& request);
ClientReply fetch(const FakeService& service, const ClientRequest& request);

}  // namespace orvanta::testing
