// The signed-in session end to end, through route_request and the API proxy against the TLS
// fake: a sign-in saved to the secret store, a restart that starts locked and restores it, a
// sign-out after which no cookie goes to the service, and two people taking turns on one
// computer, whose jobs each stay in the account of the person who started them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "device/computer_name.h"
#include "fake_service/api_download.h"
#include "fake_service/api_upload.h"
#include "fakes/drag_source_double.h"
#include "fakes/eventually.h"
#include "fakes/instant_timer.h"
#include "fakes/memory_key_store.h"
#include "fakes/service_fixture.h"
#include "fakes/test_bytes.h"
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

// A (the fake's default account) and then B (its second one) on one computer: the transfer
// state and the reply observers as the setup step wires them, and back-offs that don't sleep.
struct Turns {
  Turns() : run(fixture, config, stores) {
    App& app = run.t.app;
    IngestOptions options;
    options.chunk_size = 1 << 20;
    app.ingest = std::make_shared<Ingest>(options);
    // The timer ends every wait at once: no wait for the page's next chunk.
    app.uploads =
        std::make_shared<Uploads>(Uploads::Options{.chunk_size = 1 << 20, .page_wait_ms = 0});
    app.drops = std::make_shared<Drops>(run.t.clock);
    app.platform.drag_source = &drag;
    app.platform.timer = &timer;
    app.api_observers.local_data = local_data_observer(app);
  }

  FakeUser a() const { return fixture.service.default_user(); }
  FakeUser b() const { return fixture.service.second_user(); }
  void sign_in(const FakeUser& who) {
    ASSERT_EQ(run.sign_in(who.email, who.password).status, 200);
    ASSERT_EQ(run.get("/api/me").status, 200);
  }
  // A's turn ends: "/__forget", "/api/logout", "expired" (the service drops A's session and the
  // page's next /api/me is answered 401), or "" (B simply signs in over A).
  void end_turn_of_a(std::string_view how) {
    if (how == "/__forget") {
      ASSERT_EQ(run.t.route("POST", "/__forget").status, 204);
    } else if (how == "/api/logout") {
      run.t.route("POST", "/api/logout");
    } else if (how == "expired") {
      fixture.service.api_state().close_sessions_of(a().id);
      ASSERT_EQ(run.get("/api/me").status, 401);
    }
  }

  // An encrypted upload of bytes, every fragment stored: the job id and the plan's file id.
  std::pair<std::string, std::string> stored_ingest(const std::string& bytes) {
    const Reply r = run.t.route(
        "POST", "/__ingest",
        nlohmann::json{{"files", nlohmann::json::array({{{"size", bytes.size()}, {"parent", ""}}})}}
            .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json job = json_of(r)["jobs"][0];
    const std::string id = job.value("id", "");
    EXPECT_EQ(run.t.route("PUT", "/__ingest/" + id + "?offset=0", bytes).status, 204);
    const std::shared_ptr<IngestJob> held = run.t.app.ingest->find(id);
    EXPECT_TRUE(held && eventually([&] { return held->stored.load() == bytes.size(); }));
    return {id, job.value("file_id", "")};
  }

  // No request of A's went under B's session: all B's session carried was B's page's own
  // /api/me, and what else B's page asked for (bs_own).
  void expect_only_bs_own_requests_under_bs_session(std::vector<std::string> bs_own = {}) const {
    bs_own.emplace_back("/api/me");
    for (const LoggedRequest& r : fixture.service.requests(Endpoint::api)) {
      if (r.session_user != b().id) continue;
      EXPECT_NE(std::find(bs_own.begin(), bs_own.end(), r.path()), bs_own.end())
          << r.method << " " << r.target;
    }
  }
  std::vector<FakeNode> nodes_of(const FakeUser& who) {
    return fixture.service.api_state().nodes_where(
        [&](const FakeNode& n) { return n.owner == who.id; });
  }

  ServiceFixture fixture;
  TempDir config;
  MemoryKeyStores stores;
  AppRun run;
  InstantTimer timer{run.t.clock};
  FakeDragSource drag;
};

// A's encrypted upload is refused a moment by the service, at its finalize or at its saved
// version; A's turn ends and B signs in before the refusal arrives. The retry is never made,
// under B's session or any: the finish ends "cancelled: signed out", nothing lands in B's
// account, and the plan is abandoned under A's own session where the service may still take it.
TEST(SignedInSession, AnEncryptedUploadOfOnePersonNeverFinishesInTheNextPersonsAccount) {
  struct Case {
    const char* label;
    const char* end;  // how A's turn ends
    bool version;     // a saved version of A's file instead of a new file
    bool abandoned;   // A's session is still good at the service: the plan is abandoned with it
  } cases[] = {
      {"finalize, /__forget", "/__forget", false, true},
      {"finalize, /api/logout", "/api/logout", false, false},
      {"finalize, A's session expired", "expired", false, false},
      {"finalize, B signs in over A", "", false, true},
      {"saved version, /__forget", "/__forget", true, true},
      {"saved version, B signs in over A", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Turns turns;
    FakeService& service = turns.fixture.service;
    turns.sign_in(turns.a());
    const std::string bytes = pattern(3000);
    const std::string notes = service.add_file("", "notes.txt", bytes.size());
    const auto [id, file_id] = turns.stored_ingest(bytes);

    nlohmann::json finish = {{"name", "a-report.bin"}};
    std::string path = "/api/finalize-plans";
    if (c.version) {
      finish = {{"name", "notes.txt"},
                {"version",
                 {{"node_id", notes}, {"base_sha256", ""}, {"device", "Test"}, {"session", "s1"}}}};
      path = "/api/files/" + notes + "/versions";
    }
    const std::shared_ptr<Latch> refusal = service.latches().closed("refusal");
    service.fault_api(path, {.status = 503, .hold = refusal, .times = 1});
    std::future<Reply> finished = std::async(std::launch::async, [&, id = id] {
      return turns.run.t.route("POST", "/__ingest/" + id + "/finish", finish.dump());
    });
    ASSERT_TRUE(service.wait_for_requests(Endpoint::api, path, 1));

    turns.end_turn_of_a(c.end);
    turns.sign_in(turns.b());
    refusal->open();
    const Reply done = finished.get();
    EXPECT_EQ(done.status, 409) << done.body;
    EXPECT_EQ(json_of(done).value("error", ""), "cancelled: signed out") << done.body;

    EXPECT_TRUE(turns.nodes_of(turns.b()).empty());
    EXPECT_EQ(service.uploads().plan(file_id)->node_id, std::nullopt);
    EXPECT_EQ(service.requests(Endpoint::api, path).size(), 1u);  // the retry was never sent
    if (c.abandoned) {
      ASSERT_TRUE(service.wait_for_requests(Endpoint::api, "/api/upload-plans/abandon", 1));
      EXPECT_EQ(service.requests(Endpoint::api, "/api/upload-plans/abandon")[0].session_user,
                turns.a().id);
    }
    for (const LoggedRequest& r : service.requests(Endpoint::api)) {
      if (r.path().starts_with("/api/upload-plans") || r.path() == path) {
        EXPECT_EQ(r.session_user, turns.a().id) << r.target;
      }
    }
    turns.expect_only_bs_own_requests_under_bs_session();
  }
}

// A's session expires: the page's next /api/me is answered 401, and that ends A's sign-in with
// its jobs before the page sends anything more, so a finish the page sends after B has signed
// in secures nothing into B's account.
TEST(SignedInSession, A401FromApiMeEndsTheJobsOfThatSignIn) {
  Turns turns;
  FakeService& service = turns.fixture.service;
  turns.sign_in(turns.a());
  const std::string bytes = pattern(2000);
  const auto [id, file_id] = turns.stored_ingest(bytes);
  const std::string plain =
      turns.run.t
          .route("POST", "/__upload",
                 nlohmann::json{{"url", service.presign("PUT", "orvanta-stage", "a/plain.bin")},
                                {"size", 4}}
                     .dump())
          .body;
  const std::string upload = nlohmann::json::parse(plain).value("id", "");

  turns.end_turn_of_a("expired");
  EXPECT_EQ(turns.run.get("/__ingest/" + id).status, 404);  // ended with the 401
  EXPECT_EQ(turns.run.get("/__upload/" + upload).status, 404);
  turns.sign_in(turns.b());
  const Reply done =
      turns.run.t.route("POST", "/__ingest/" + id + "/finish", R"({"name":"a-report.bin"})");
  EXPECT_EQ(done.status, 404) << done.body;
  EXPECT_TRUE(service.requests(Endpoint::api, "/api/finalize-plans").empty());
  EXPECT_TRUE(turns.nodes_of(turns.b()).empty());
  turns.expect_only_bs_own_requests_under_bs_session();
}

// A plain upload and a drop of A's across a sign-out: the PUT is stopped, the drop forgotten,
// and B's page can neither go on with A's upload nor read A's dropped file.
TEST(SignedInSession, APlainUploadAndADropOfOnePersonAreNotTheNextPersons) {
  for (const char* end : {"/__forget", ""}) {
    SCOPED_TRACE(*end ? end : "B signs in over A");
    Turns turns;
    FakeService& service = turns.fixture.service;
    TempDir dir;
    const std::filesystem::path file = dir / "holiday.txt";
    std::ofstream(file) << "sand and sea";
    turns.sign_in(turns.a());

    turns.drag.drop({file.string()});
    const Reply claimed = turns.run.t.route("POST", "/__drop", R"({"names":["holiday.txt"]})");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    const std::string drop = json_of(claimed)["files"][0].value("id", "");
    const Reply started = turns.run.t.route(
        "POST", "/__upload",
        nlohmann::json{{"url", service.presign("PUT", "orvanta-stage", "a/plain.bin")}, {"size", 8}}
            .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string upload = json_of(started).value("id", "");
    ASSERT_EQ(turns.run.t.route("PUT", "/__upload/" + upload + "?offset=0", "abcd").status, 204);

    turns.end_turn_of_a(end);
    turns.sign_in(turns.b());
    EXPECT_EQ(turns.run.t.route("PUT", "/__upload/" + upload + "?offset=4", "efgh").status, 404);
    EXPECT_EQ(turns.run.t.route("POST", "/__upload/" + upload + "/finish").status, 404);
    EXPECT_FALSE(service.object("orvanta-stage", "a/plain.bin").has_value());

    // B's own uploads cannot read what A dropped.
    const Reply mine = turns.run.t.route(
        "POST", "/__upload",
        nlohmann::json{{"url", service.presign("PUT", "orvanta-stage", "b/plain.bin")},
                       {"size", 12}}
            .dump());
    const std::string b_upload = json_of(mine).value("id", "");
    const Reply read = turns.run.t.route("POST", "/__upload/" + b_upload + "/from-disk",
                                         nlohmann::json{{"source", drop}}.dump());
    EXPECT_EQ(read.status, 404) << read.body;
    EXPECT_EQ(json_of(read).value("error", ""),
              "that dropped file is no longer available: drop it again");
    const Reply planned =
        turns.run.t.route("POST", "/__ingest", R"({"files":[{"size":12,"parent":""}]})");
    const std::string b_ingest = json_of(planned)["jobs"][0].value("id", "");
    const Reply ingested = turns.run.t.route("POST", "/__ingest/" + b_ingest + "/from-disk",
                                             nlohmann::json{{"source", drop}}.dump());
    EXPECT_EQ(ingested.status, 404) << ingested.body;
    turns.expect_only_bs_own_requests_under_bs_session({"/api/upload-plans"});
  }
}

}  // namespace
}  // namespace orvanta::testing
