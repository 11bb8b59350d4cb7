// The fake's control channel and the account routes it serves for the pages: a test in another
// process adds accounts, invitations and nodes, scripts replies and faults, and reads the log.
#include "fake_service/control_channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "fake_service/test_client.h"
#include "fakes/eventually.h"
#include "fakes/temp_dir.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Status and parsed body of one control exchange; status stays 0 when the reply is too short to
// hold a status line, so a dropped connection fails an assertion instead of throwing.
struct Plain {
  int status = 0;
  json body;
};

// One plain HTTP/1.1 exchange with the channel.
Plain control(std::uint16_t port, std::string_view method, std::string_view path,
              const json& body = json::object()) {
  // Each call makes its own io_context and socket, so calls share no state and each sends exactly
  // one request.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string text = body.dump();
  // Content-length comes from the dumped body, so with the default empty object the body is "{}"
  // and its length is 2; a GET carries a JSON body too.
  const std::string request = std::string(method) + " " + std::string(path) +
                              " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json"
                              "\r\ncontent-length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until end of stream; the error code takes the end-of-file error, so the bytes already
  // read stay in reply instead of an exception being thrown.
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // the channel closes after one reply
  Plain out;
  // "HTTP/1.1 200" is 12 characters, so anything shorter has no status code to read.
  if (reply.size() < 12) return out;
  // The code sits at offsets 9 to 11 after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
  out.status = std::stoi(reply.substr(9, 3));
  const auto at = reply.find("\r\n\r\n");
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing.
  if (at != std::string::npos) out.body = json::parse(reply.substr(at + 4), nullptr, false);
  return out;
}

// Members are built in declaration order: the folder before the service, and the service before
// the channel on a free port. They are destroyed in reverse, so the channel stops before the
// service goes.
class ControlChannelTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeService service{FakeServiceOptions{.state_dir = dir.path()}};
  ControlChannel channel{service, 0};

  // Calls the fake's own API. A body is sent form-encoded only when it is non-empty, and a cookie
  // header is added only when one is given.
  ClientReply api(std::string method, std::string path, std::string body = {},
                  std::string cookie = {}) {
    ClientRequest r{.method = std::move(method), .url = service.base_url() + path};
    if (!body.empty()) {
      r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
      r.body = std::move(body);
    }
    if (!cookie.empty()) r.headers.emplace_back("cookie", cookie);
    return fetch(service, r);
  }
};

// The account is added through the channel, signs in with its password through the API, and its
// fields are then read back from /api/me.
TEST_F(ControlChannelTest, AddsAnAccountWhoseMeCarriesItsFields) {
  const Plain added = control(
      channel.port(), "POST", "/users",
      {{"email", "ada@orvanta.test"},
       {"password", "a-long-password-1"},
       {"name", "Ada Quill"},
       {"account_class", "guest"},
       {"admin", true},
       {"org_admin_orgs", {"org_b"}},
       {"orgs", {{{"id", "org_a"}, {"name", "Alpha"}}, {{"id", "org_b"}, {"name", "Beta"}}}},
       {"active_org", "org_b"},
       {"welcome", {{"first_name", "Ada"}}},
       {"must_change_password", true}});
  ASSERT_EQ(added.status, 200);
  // The new account's id comes back as 32 characters.
  ASSERT_EQ(added.body["id"].get<std::string>().size(), 32u);

  const ClientReply login =
      api("POST", "/api/login", "identifier=ada%40orvanta.test&password=a-long-password-1");
  ASSERT_EQ(login.status, 200);
  const json signed_in = json::parse(login.body);
  EXPECT_EQ(signed_in["must_change_password"], true);
  EXPECT_EQ(signed_in["mfa_required"], false);

  // The cookie comes from issue_session as a ready name=value pair, not from the login reply.
  const std::string cookie = service.issue_session(added.body["id"].get<std::string>());
  const json me = json::parse(api("GET", "/api/me", {}, cookie).body);
  EXPECT_EQ(me["account_class"], "guest");
  EXPECT_EQ(me["admin"], true);
  EXPECT_EQ(me["org_admin_orgs"], json({"org_b"}));
  EXPECT_EQ(me["orgs"].size(), 2u);
  EXPECT_EQ(me["active_org"], "org_b");
  EXPECT_EQ(me["welcome"], json({{"first_name", "Ada"}}));
  EXPECT_EQ(me["must_change_password"], true);

  // Switching to an organisation of one's own, and refusing another one.
  const ClientReply moved = api("POST", "/api/account/org", "org_id=org_a", cookie);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(json::parse(moved.body)["active_org"], "org_a");
  EXPECT_EQ(json::parse(api("GET", "/api/me", {}, cookie).body)["active_org"], "org_a");
  // org_z is not among the account's orgs, so the switch is refused with 403 and active_org stays
  // org_a.
  EXPECT_EQ(api("POST", "/api/account/org", "org_id=org_z", cookie).status, 403);
}

TEST_F(ControlChannelTest, InvitationsPreviewAndSignUpOnce) {
  ASSERT_EQ(control(channel.port(), "POST", "/invites",
                    {{"token", "tok1"},
                     {"email", "guest@orvanta.test"},
                     {"name", "Gus Guest"},
                     {"first_name", "Gus"},
                     {"campaign", "holiday-2026"}})
                .status,
            200);
  const json preview = json::parse(api("GET", "/api/invite/preview?t=tok1").body);
  EXPECT_EQ(preview["valid"], true);
  EXPECT_EQ(preview["email"], "guest@orvanta.test");
  EXPECT_EQ(preview["campaign"], "holiday-2026");

  // The short password gets 400 without using up the invitation; the next signup with the same
  // token still succeeds.
  EXPECT_EQ(api("POST", "/api/signup", "invite=tok1&name=Gus&password=short").status, 400);
  const ClientReply made =
      api("POST", "/api/signup", "invite=tok1&name=Gus&password=a-long-password-1");
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(json::parse(made.body)["signed_in"], true);
  EXPECT_TRUE(made.header("set-cookie"));

  // Once the token has been used, its preview says already_joined and a second signup fails with a
  // detail message. An unknown token previews as not valid.
  EXPECT_EQ(json::parse(api("GET", "/api/invite/preview?t=tok1").body)["reason"], "already_joined");
  const ClientReply again =
      api("POST", "/api/signup", "invite=tok1&name=Gus&password=a-long-password-1");
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(json::parse(again.body).contains("detail"));
  EXPECT_EQ(json::parse(api("GET", "/api/invite/preview?t=nope").body)["valid"], false);
}

TEST_F(ControlChannelTest, SeedsNodesScriptsRepliesAndFaultsAndReadsTheLog) {
  const Plain seeded =
      control(channel.port(), "POST", "/nodes",
              {{"nodes",
                {
                    {{"type", "folder"}, {"name", "Plans"}},
                    {{"type", "file"}, {"name", "a.txt"}, {"size", 3}, {"parent_index", 0}},
                    {{"type", "file"}, {"name", "b.txt"}, {"parent_index", 5}},
                }}});
  // Only three nodes are listed, so parent_index 5 names none of them and the whole batch is
  // refused.
  EXPECT_EQ(seeded.status, 400);  // an index that names no earlier node
  // parent_index is a position in this list, and ids come back in the same order, so ids[1]'s
  // parent is ids[0].
  const Plain tree =
      control(channel.port(), "POST", "/nodes",
              {{"nodes",
                {
                    {{"type", "folder"}, {"name", "Plans"}},
                    {{"type", "file"}, {"name", "a.txt"}, {"size", 3}, {"parent_index", 0}},
                }}});
  ASSERT_EQ(tree.status, 200);
  const std::string folder = tree.body["ids"][0];
  EXPECT_EQ(service.node(tree.body["ids"][1].get<std::string>())->parent, folder);

  // A scripted reply replaces the stock /api/chain-info reply until it is cleared; after that the
  // stock network name returns.
  control(channel.port(), "POST", "/replies",
          {{"method", "GET"}, {"path", "/api/chain-info"}, {"json", {{"network_name", "X"}}}});
  EXPECT_EQ(json::parse(api("GET", "/api/chain-info").body)["network_name"], "X");
  control(channel.port(), "POST", "/replies/clear",
          {{"method", "GET"}, {"path", "/api/chain-info"}});
  EXPECT_EQ(json::parse(api("GET", "/api/chain-info").body)["network_name"], "Polygon Amoy");

  // With times 1 the fault answers once with 503. The next call reaches the route and gets 401
  // because no cookie is sent.
  control(channel.port(), "POST", "/faults", {{"path", "/api/me"}, {"status", 503}, {"times", 1}});
  EXPECT_EQ(api("GET", "/api/me").status, 503);
  EXPECT_EQ(api("GET", "/api/me").status, 401);

  // The log holds the four API calls in order, the faulted one included; the control exchanges are
  // not in it.
  const Plain log = control(channel.port(), "GET", "/requests");
  ASSERT_EQ(log.status, 200);
  std::vector<std::string> targets;
  for (const json& r : log.body["requests"]) targets.push_back(r["target"]);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/chain-info", "/api/chain-info", "/api/me", "/api/me"}));
  control(channel.port(), "POST", "/requests/clear");
  EXPECT_TRUE(control(channel.port(), "GET", "/requests").body["requests"].empty());
  // An unknown path and a known path with the wrong method both get 404.
  EXPECT_EQ(control(channel.port(), "GET", "/nowhere").status, 404);
  EXPECT_EQ(control(channel.port(), "POST", "/users/default").status, 404);
}

// A reply held at a latch is written once the test opens it, and not before; clearing the
// faults opens every latch, so nothing stays held past a test.
TEST_F(ControlChannelTest, AHeldReplyWaitsForItsLatch) {
  // A fault with hold keeps the matching reply at the latch named slow instead of changing its
  // status.
  control(channel.port(), "POST", "/faults",
          {{"path", "/api/chain-info"}, {"method", "GET"}, {"hold", "slow"}, {"times", 1}});
  // The call runs on its own thread because it blocks until the latch opens.
  auto reply = std::async(std::launch::async, [&] { return api("GET", "/api/chain-info"); });
  // True once the list shows exactly one latch, named slow, holding one reply and still closed;
  // eventually polls it.
  const auto held = [&] {
    const json latches = control(channel.port(), "GET", "/latches").body["latches"];
    return latches.size() == 1 && latches[0]["name"] == "slow" && latches[0]["held"] == 1 &&
           latches[0]["open"] == false;
  };
  ASSERT_TRUE(eventually(held));
  // A zero wait shows that the reply has not arrived while the latch is closed.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(control(channel.port(), "POST", "/latches/open", {{"name", "slow"}}).status, 200);
  EXPECT_EQ(reply.get().status, 200);
  // After the reply goes through, the latch is still listed, now as open.
  EXPECT_EQ(control(channel.port(), "GET", "/latches").body["latches"][0]["open"], true);

  // Cleared with a reply still held: it goes on, and the name starts closed again.
  control(channel.port(), "POST", "/faults",
          {{"path", "/api/chain-info"}, {"method", "GET"}, {"hold", "slow"}, {"times", 1}});
  auto second = std::async(std::launch::async, [&] { return api("GET", "/api/chain-info"); });
  ASSERT_TRUE(eventually(held));
  control(channel.port(), "POST", "/faults/clear");
  EXPECT_EQ(second.get().status, 200);
  // After clear_faults the latch list is empty, so a later hold on slow starts closed again.
  EXPECT_TRUE(control(channel.port(), "GET", "/latches").body["latches"].empty());
}

TEST_F(ControlChannelTest, ReadsTheCheckOutLocksAndReleases) {
  const FakeUser me = service.default_user();
  const std::string cookie = service.issue_session(me.id);
  const Plain made =
      control(channel.port(), "POST", "/nodes",
              {{"nodes", {{{"type", "file"}, {"name", "a.txt"}, {"owner", me.id}}}}});
  ASSERT_EQ(made.status, 200);
  const std::string node = made.body["ids"][0];
  // Both the lock and the release go to this per-node edit URL.
  const std::string edit = service.base_url() + "/api/files/" + node + "/edit";

  ClientRequest take{.method = "POST", .url = edit};
  take.headers = {{"content-type", "application/json"}, {"cookie", cookie}};
  // A POST with a device and a session takes the lock, and /checkouts lists it under the user the
  // cookie belongs to.
  take.body = json{{"device", "Desk"}, {"session", "s1"}}.dump();
  ASSERT_EQ(fetch(service, take).status, 200);
  Plain held = control(channel.port(), "GET", "/checkouts");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(
      held.body["locks"],
      json::array({{{"node", node}, {"user", me.id}, {"device", "Desk"}, {"session", "s1"}}}));
  EXPECT_EQ(held.body["releases"], json::array());

  // The DELETE carries its session in the query string, and the release is recorded with that raw
  // query.
  ClientRequest release{.method = "DELETE", .url = edit + "?session=s1"};
  release.headers = {{"cookie", cookie}};
  ASSERT_EQ(fetch(service, release).status, 204);
  held = control(channel.port(), "GET", "/checkouts");
  EXPECT_EQ(held.body["locks"], json::array());
  EXPECT_EQ(held.body["releases"], json::array({{{"node", node}, {"query", "session=s1"}}}));

  // Only uploads the fake decrypted and verified have a plaintext to read back.
  EXPECT_EQ(control(channel.port(), "POST", "/uploads/plaintext", {{"file_id", "f00d"}}).status,
            404);
}

}  // namespace
}  // namespace orvanta::testing
