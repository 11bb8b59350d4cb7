// An application handle wired to the doubles, with a run time, for tests of routes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/replies.h"
#include "base/runtime.h"
#include "fakes/manual_clock.h"
#include "fakes/shell_doubles.h"
#include "fakes/temp_dir.h"
#include "lib/app.h"
#include "lib/router.h"

namespace orvanta::testing {

struct TestApp {
  TestApp() {
    app.platform.clock = &clock;
    app.platform.timer = &clock;
    app.platform.notifier = &notifier;
    app.platform.dock = &dock;
    app.platform.windows = &windows;
    app.platform.power = &inhibitor;
    app.runtime = &runtime;
    app.config = std::make_shared<const AppConfig>(make_app_config().value());
    app.prefs = std::make_shared<PrefsStore>(config_dir.path());
    app.session = std::make_shared<Session>(app.upstream.base, app.prefs, nullptr, nullptr, clock);
    windows.open();
  }

  // The run time goes before the clock: the waits still armed on it go first.
  ~TestApp() { clock.drop_armed(); }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Runs route_request to its reply.
  Reply route(Request request) {
    return boost::asio::co_spawn(runtime.executor(), route_request(app, std::move(request)),
                                 boost::asio::use_future)
        .get();
  }
  Reply route(std::string method, std::string path_and_query, std::string body = {}) {
    Request r;
    r.method = std::move(method);
    const auto q = path_and_query.find('?');
    r.path = path_and_query.substr(0, q);
    if (q != std::string::npos) r.query = path_and_query.substr(q + 1);
    r.body = WipedString(std::string_view(body));
    return route(std::move(r));
  }

  TempDir config_dir;
  ManualClock clock;
  RecordingNotifier notifier;
  RecordingDock dock;
  FakeWindows windows;
  RecordingInhibitor inhibitor;
  Runtime runtime{2, 2};
  App app;
};

}  // namespace orvanta::testing
