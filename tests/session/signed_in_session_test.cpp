// The signed-in session end to end, through route_request and the API proxy against the TLS
// fake: a sign-in saved to the secret store, a restart that starts locked and restores it, and
// a sign-out after which no cookie goes to the service.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/computer_name.h"
#include "fake_service/api_download.h"
#include "fakes/eventually.h"
#include "fakes/memory_key_store.h"
#include "fakes/service_fixture.h"
#include "lib/setup.h"

namespace orvanta::testing {
namespace {

// One run of the app over a shared configuration folder and secret store.
struct AppRun {
  AppRun(ServiceFixture& fixture, const TempDir& config, MemoryKeyStores& stores) {
    t.app.upstream = fixture.upstream(t.clock);
    const Url& base = t.app.upstream.base;
    t.app.session = std::make_shared<Session>(base, config.path(), t.app.upstream.cookie_jar,
                                              session_key_store(stores, base), t.clock);
    // The session side as the setup step wires it, but awaited here instead of posted, so
    // the test can read its effect as soon as the reply is back.
    t.app.api_observers.session = [session = t.app.session](const ApiReplyEvent& e) {
      session->observe_api_response(e.path, e.status);
    };
    t.app.sign_out_steps = default_sign_out_steps(t.app);
    lock_at_start(*t.app.lock, false, t.app.session->restore_pending());
  }
  Reply get(std::string path) { return t.route("GET", std::move(path)); }
  Reply sign_in(const std::string& email, const std::string& password) {
    Request login{
        .method = "POST",
        .path = "/api/login",
        .headers = {{"content-type", "application/x-www-form-urlencoded"}},
        .body = WipedString("identifier=" + encode_component(email) + "&password=" + password)};
    return t.route(std::move(login));
  }

  TestApp t;
};

TEST(SignedInSession, SurvivesARestartAndEndsWithSignOut) {
  ServiceFixture fixture;
  TempDir config;
  MemoryKeyStores stores;
  const std::string email(FakeService::kDefaultEmail);
  const std::string password(FakeService::kDefaultPassword);

  {
    AppRun first(fixture, config, stores);
    EXPECT_FALSE(first.t.app.lock->locked.load());
    Request login{
        .method = "POST",
        .path = "/api/login",
        .headers = {{"content-type", "application/x-www-form-urlencoded"}},
        .body = WipedString("identifier=" + encode_component(email) + "&password=" + password)};
    ASSERT_EQ(first.t.route(std::move(login)).status, 200);
    EXPECT_EQ(first.get("/api/me").status, 200);
    EXPECT_EQ(stores.size(), 1u);  // the cookie header went to the secret store
  }

  AppRun second(fixture, config, stores);
  EXPECT_TRUE(second.t.app.lock->locked.load());  // a saved session: unlock first
  EXPECT_EQ(second.get("/api/me").status, 423);
  // What the unlock does after the owner's authentication.
  ASSERT_TRUE(second.t.app.session->restore_session());
  second.t.app.lock->locked = false;
  EXPECT_EQ(second.get("/api/me").status, 200);

  EXPECT_EQ(second.t.route("POST", "/__forget").status, 204);
  EXPECT_EQ(stores.size(), 0u);
  fixture.service.clear_requests();
  EXPECT_EQ(second.get("/api/me").status, 401);
  const auto sent = fixture.service.requests(Endpoint::api, "/api/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("cookie").has_value());
}

// A person's download or open that is still on its way when they sign out (or someone else
// signs in) never lands, opens or becomes a check-out of the next person.
TEST(SignedInSession, AJobOfOnePersonNeverReachesTheNext) {
  namespace fs = std::filesystem;
  const std::string node = "fil_notes";
  const std::string bytes(3 * 256 * 1024, 'a');
  struct Case {
    const char* label;
    const char* sign_out;  // "/__forget", "/api/logout" or "" (B signs in over A)
    bool open;
  } cases[] = {
      {"open, then /__forget", "/__forget", true},
      {"open, then /api/logout", "/api/logout", true},
      {"open, then someone else signs in", "", true},
      {"save, then /api/logout", "/api/logout", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceFixture fixture;
    TempDir config;
    MemoryKeyStores stores;
    AppRun run(fixture, config, stores);
    App& app = run.t.app;
    TempDir home;
    app.data_dirs = std::make_shared<DataDirs>();
    app.data_dirs->downloads = ensure_private_folder(home / "downloads.noindex").value();
    const fs::path check_outs = home / "sessions.noindex";
    fs::create_directories(check_outs);
    std::vector<fs::path> opened;
    std::mutex opened_mutex;
    app.sessions = std::make_shared<Sessions>(check_outs, [&](const fs::path& path) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(path);
      return Status{};
    });
    app.computer_name = std::make_shared<ComputerName>();
    const std::string home_text = home.path().string();
    app.downloads = std::make_shared<Downloads>(
        [home_text](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return home_text;
          return std::nullopt;
        },
        [] { return std::nullopt; });
    app.api_observers.local_data = local_data_observer(app);
    app.sign_out_steps = default_sign_out_steps(app);
    fixture.service.downloads().add_file(node, bytes, {.fragment_size = 256 * 1024});
    fixture.service.add_user(
        FakeUser{.email = "b@example.com", .password = "b-password-1", .name = "B"});

    // A signs in and opens (or saves) a file whose second fragment is slow.
    ASSERT_EQ(run.sign_in(std::string(FakeService::kDefaultEmail),
                          std::string(FakeService::kDefaultPassword))
                  .status,
              200);
    ASSERT_EQ(run.get("/api/me").status, 200);
    const std::shared_ptr<Latch> slow = fixture.service.latches().closed("slow");
    fixture.service.fault_storage(FakeDownloads::fragment_key(node, 1), {.hold = slow});
    const Reply started = run.t.route(
        "POST", "/__download",
        nlohmann::json{
            {"node_id", node}, {"name", "notes.txt"}, {"size", bytes.size()}, {"open", c.open}}
            .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = nlohmann::json::parse(started.body)["id"];
    ASSERT_TRUE(fixture.service.wait_for_requests(Endpoint::storage,
                                                  "/" + FakeDownloads::fragment_key(node, 1), 1));

    // A signs out; B signs in; the slow fragment arrives.
    if (std::string_view(c.sign_out) == "/__forget") {
      ASSERT_EQ(run.t.route("POST", "/__forget").status, 204);
    } else if (std::string_view(c.sign_out) == "/api/logout") {
      run.t.route("POST", "/api/logout");
    }
    ASSERT_EQ(run.sign_in("b@example.com", "b-password-1").status, 200);
    ASSERT_EQ(run.get("/api/me").status, 200);
    slow->open();

    nlohmann::json status;
    ASSERT_TRUE(eventually([&] {
      status = nlohmann::json::parse(run.get("/__download/" + id).body, nullptr, false);
      return status.value("state", "running") != "running";
    })) << status.dump();
    EXPECT_EQ(status.value("state", ""), "cancelled") << status.dump();
    EXPECT_EQ(status.value("error", ""), "signed out") << status.dump();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(nlohmann::json::parse(run.get("/__open").body)["files"], nlohmann::json::array());
    EXPECT_TRUE(fs::is_empty(check_outs));
    EXPECT_TRUE(fs::is_empty(app.data_dirs->downloads));
    EXPECT_FALSE(fs::exists(home / "Downloads" / "notes.txt"));
  }
}

}  // namespace
}  // namespace orvanta::testing
