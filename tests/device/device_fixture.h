// An app on the TLS fake service with a device key module of its own: an in-memory secret
// store for the session, the device record and the wrapping key, and one scripted owner
// authentication that answers both the presence check and the owner's unlock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>

#include "device/device.h"
#include "device/enclave_keys.h"
#include "fake_service/fake_service.h"
#include "fakes/memory_key_store.h"
#include "fakes/owner_auth_double.h"
#include "fakes/service_fixture.h"
#include "fakes/test_app.h"

namespace orvanta::testing {

struct DeviceApp {
  DeviceApp() {
    t.app.upstream = fixture.upstream(t.clock);
    t.app.platform.owner_auth = &auth;
    new_session();
    t.app.device = std::make_shared<Device>("Test Mac", "1.0.3", device_key_store(stores, base()));
  }

  const Url& base() const { return t.app.upstream.base; }
  FakeService& service() { return fixture.service; }

  // A session object as a start of the app makes it, over the same folder and store.
  void new_session() {
    t.app.session =
        std::make_shared<Session>(base(), t.config_dir.path(), t.app.upstream.cookie_jar,
                                  session_key_store(stores, base()), t.clock);
  }
  // A full sign-in of the default user: the service's cookie in the store.
  void sign_in() {
    const std::string pair = service().issue_session(service().default_user().id);
    t.app.upstream.cookie_jar->set_cookie(base(), pair + "; Path=/; Secure");
  }
  void enrol() {
    boost::asio::co_spawn(t.runtime.executor(),
                          enrol_device(t.app.upstream, t.app.device, t.runtime),
                          boost::asio::use_future)
        .get();
  }
  // Signed in and enrolled, then a restart: no cookie, the app locked. With saved, the session
  // was saved first, so it waits to be restored.
  void enrolled_and_locked(bool saved) {
    sign_in();
    enrol();
    ASSERT_TRUE(t.app.device->record().has_value());
    if (saved) t.app.session->save_session();
    t.app.upstream.cookie_jar->expire_host(base().host);
    new_session();
    t.app.lock->locked = true;
  }
  bool has_cookie() const { return t.app.session->api_cookie_header().has_value(); }
  Reply unlock() { return t.route("POST", "/__unlock"); }

  ServiceFixture fixture;
  MemoryKeyStores stores;
  ScriptedOwnerAuth auth;
  EnclavePlatform enclave{auth, stores};
  TestApp t;
};

}  // namespace orvanta::testing
