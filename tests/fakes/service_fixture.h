// The fake service on loopback with an Upstream whose clients reach it over real TLS.
#pragma once

#include <memory>

#include "fake_service/fake_service.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"
#include "http/curl/curl_client.h"
#include "proxy/upstream.h"

namespace orvanta::testing {

struct ServiceFixture {
  ServiceFixture() : service(FakeServiceOptions{0, 0, state.path()}) {}

  http::TransportOptions transport() const {
    return http::TransportOptions{service.ca_file().string(), service.connect_to()};
  }
  // A fresh Upstream on the fake: its own cookie store and clients.
  Upstream upstream(const Clock& clock) const {
    return make_upstream(*parse_url(service.base_url()), http::make_curl_client, clock, transport())
        .value();
  }

  TempDir state;
  FakeService service;
};

}  // namespace orvanta::testing
