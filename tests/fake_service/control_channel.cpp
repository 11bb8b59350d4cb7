#include "fake_service/control_channel.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <istream>
#include <stdexcept>
#include <thread>

#include "fake_service/api_download.h"
#include "fake_service/api_share.h"
#include "fake_service/api_upload.h"
#include "fake_service/codec.h"
#include "fake_service/api_viewer.h"

namespace orvanta::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// A Content-Length above this is refused before any body is read.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// One parsed request. The path has its query removed, and body is an empty object when no body was
// sent.
struct Exchange {
  std::string method;
  std::string path;
  json body;
};

// The default, 200 with {}, is what handlers return for a success that has nothing to report.
struct Answer {
  int status = 200;
  json body = json::object();
};

// Errors go out as {"error": message} with the given status.
Answer refuse(int status, std::string_view message) {
  return {status, json{{"error", message}}};
}

// Every field is optional: a missing account_class becomes member, share_receipts true and
// device_limit 5. A factor without an id gets a random fac_ id, and its status defaults to
// verified.
FakeUser user_of(const json& j) {
  FakeUser user;
  user.id = j.value("id", "");
  user.email = j.value("email", "");
  user.password = j.value("password", "");
  user.name = j.value("name", "");
  user.account_class = j.value("account_class", "member");
  user.admin = j.value("admin", false);
  user.org_admin_orgs = j.value("org_admin_orgs", std::vector<std::string>{});
  // Each org falls back to an empty id and name and byok false.
  for (const json& org : j.value("orgs", json::array())) {
    user.orgs.push_back({org.value("id", ""), org.value("name", ""), org.value("byok", false)});
  }
  user.active_org = j.value("active_org", "");
  // welcome is read only when it is an object; any other type is ignored rather than thrown on.
  if (j.contains("welcome") && j["welcome"].is_object()) {
    user.welcome_first_name = j["welcome"].value("first_name", "");
  }
  user.mfa_required = j.value("mfa_required", false);
  user.admin_mfa_setup_required = j.value("admin_mfa_setup_required", false);
  user.must_change_password = j.value("must_change_password", false);
  for (const json& f : j.value("factors", json::array())) {
    user.factors.push_back({f.value("id", "fac_" + random_hex(8)), f.value("secret", ""),
                            f.value("status", "verified")});
  }
  user.mfa_locked = j.value("mfa_locked", false);
  user.share_receipts = j.value("share_receipts", true);
  user.device_limit = j.value("device_limit", 5);
  return user;
}

// Includes the password along with the ids, so the caller also gets credentials for the built-in
// default and second users.
json user_out(const FakeUser& user) {
  return {{"id", user.id}, {"email", user.email}, {"password", user.password}, {"name", user.name}};
}

json factors_out(const FakeUser& user);

// The node fields a test may set beyond type, name, parent and owner.
void node_extras(FakeNode& node, const json& j) {
  // Each value() falls back to the node's current field, so only the keys present change.
  node.sha256 = j.value("sha256", node.sha256);
  node.frags = j.value("frags", node.frags);
  node.org_id = j.value("org_id", node.org_id);
  if (j.contains("created_at")) node.created_at = j["created_at"].get<std::int64_t>();
  // shared_with: [{user, access}]; access defaults to "download".
  for (const json& share : j.value("shared_with", json::array())) {
    // Shares are merged per user, so a repeated user keeps the last access given and earlier
    // shares stay.
    node.shares[share.value("user", "")] = share.value("access", "download");
  }
  // invited, unlike shared_with, is replaced as a whole.
  if (j.contains("invited")) node.invited = j["invited"].get<std::vector<std::string>>();
  node.opened_at = j.value("opened_at", node.opened_at);
  node.deleted_at = j.value("deleted_at", node.deleted_at);
  node.purge_at = j.value("purge_at", node.purge_at);
  // An object turns erasing on, with its remaining count (-1 when absent) and its error. Any other
  // value, null included, turns it off and resets both.
  if (j.contains("erasing")) {
    const json& erasing = j["erasing"];
    node.erasing = erasing.is_object();
    node.erase_remaining = node.erasing ? erasing.value("remaining", std::int64_t{-1}) : -1;
    node.erase_error = node.erasing ? erasing.value("error", "") : "";
  }
  // refuse: {route: {status, error}}, error any JSON value (an object too).
  const json refuse = j.value("refuse", json::object());
  for (const auto& [name, how] : refuse.items()) {
    // The error is stored as serialised JSON text: {"status":409,"error":"busy"} stores the text
    // "\"busy\"". status defaults to 500.
    node.refuse[name] = {how.value("status", 500), how.value("error", json("refused")).dump()};
  }
  node.verify_hidden = j.value("verify_hidden", node.verify_hidden);
  node.erase_queues = j.value("erase_queues", node.erase_queues);
  node.erase_revoke_errors = j.value("erase_revoke_errors", node.erase_revoke_errors);
  node.move_reconcile_errors = j.value("move_reconcile_errors", node.move_reconcile_errors);
}

// {"nodes": [{type, name, parent | parent_index, owner, size, content_type, and the extras}]}:
// parent_index names an earlier entry of the same batch, so a whole tree goes in one request.
Answer add_nodes(FakeService& service, const json& body) {
  // ids collects each new node's id in batch order, which parent_index refers to: [{type folder},
  // {parent_index 0}] puts the file inside the folder just made.
  json ids = json::array();
  for (const json& node : body.value("nodes", json::array())) {
    std::string parent = node.value("parent", "");
    if (node.contains("parent_index")) {
      const std::size_t at = node["parent_index"].get<std::size_t>();
      // Only earlier entries can be named, so a batch can't point forward. A bad index fails the
      // request, but nodes added before it remain.
      if (at >= ids.size()) return refuse(400, "parent_index names no earlier node");
      parent = ids[at].get<std::string>();
    }
    const std::string owner = node.value("owner", "");
    const std::string name = node.value("name", "");
    std::string id;
    if (node.value("type", "file") == "folder") {
      id = service.add_folder(parent, name, owner);
    } else {
      id = service.add_file(parent, name, node.value("size", std::uint64_t{0}),
                            node.value("content_type", "application/octet-stream"), owner);
    }
    // Extras are applied after creation through update_node, because add_folder and add_file take
    // only the basic fields.
    service.api_state().update_node(id, [&](FakeNode& n) { node_extras(n, node); });
    ids.push_back(id);
  }
  return {200, json{{"ids", std::move(ids)}}};
}

// {owner, parent, count, prefix}: count files named prefix + number, with sizes, types and
// dates that vary, under one lock (20,000 in well under a second).
Answer add_bulk(FakeService& service, const json& body) {
  static const char* kTypes[] = {"application/pdf", "image/png", "text/plain", "video/mp4",
                                 "application/zip"};
  // A missing count is 0 and answers {count: 0}.
  const std::size_t count = body.value("count", std::size_t{0});
  if (count > 200000) return refuse(400, "too many nodes");
  std::string owner = body.value("owner", "");
  // With no owner given, the files belong to the default user.
  if (owner.empty()) owner = service.default_user().id;
  const std::string prefix = body.value("prefix", "file-");
  std::vector<FakeNode> nodes(count);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < count; ++i) {
    FakeNode& n = nodes[i];
    n.type = "file";
    n.name = prefix + std::to_string(i);
    n.parent = body.value("parent", "");
    n.owner = owner;
    // Prime multipliers spread sizes and ages: i = 1 gives 7919 bytes and an age of 104729 s, and
    // i = 5 gives 39595 bytes. Sizes stay below 5,000,000 and ages below 10,000,000 s.
    n.size = (i * 7919) % 5000000;
    n.content_type = kTypes[i % 5];
    // A 64-character hex digest made of one repeated digit, cycling through the 16 digits.
    n.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
    n.created_at = now - static_cast<std::int64_t>((i * 104729) % 10000000);
  }
  // The whole batch goes to add_nodes in one call; the answer counts the ids it returns.
  return {200, json{{"count", service.api_state().add_nodes(std::move(nodes)).size()}}};
}

// {id, and any extras}: changes one node.
Answer update_node(FakeService& service, const json& body) {
  const std::string id = body.value("id", "");
  // update_node returns false for an unknown id, which is answered with 404.
  if (!service.api_state().update_node(id, [&](FakeNode& n) { node_extras(n, body); })) {
    return refuse(404, "no such node");
  }
  return {};
}

// {ids}: removes those nodes (an erase that finished).
Answer remove_nodes(FakeService& service, const json& body) {
  const auto ids = body.value("ids", std::vector<std::string>{});
  // Removes each node whose id is listed; listed ids that match no node are ignored and add
  // nothing to the count.
  const std::size_t removed = service.api_state().remove_nodes_where(
      [&](const FakeNode& n) { return std::find(ids.begin(), ids.end(), n.id) != ids.end(); });
  return {200, json{{"removed", removed}}};
}

// {method, path, status, headers: {name: value}, body: text | json: value}
Answer set_reply(FakeService& service, const json& body) {
  FakeReply reply;
  // A json key takes priority over body and adds a JSON content type. Headers are added as given;
  // a header value that is not a string throws, and serve_one answers that with 400.
  reply.status = body.value("status", 200);
  // Named first: items() of a temporary would outlive it in the loop.
  const json headers = body.value("headers", json::object());
  for (const auto& [name, value] : headers.items()) {
    reply.headers.emplace_back(name, value.get<std::string>());
  }
  if (body.contains("json")) {
    reply.body = body["json"].dump();
    reply.headers.emplace_back("content-type", "application/json");
  } else {
    reply.body = body.value("body", "");
  }
  // method defaults to "*" and path to empty.
  service.set_reply(body.value("method", "*"), body.value("path", ""), std::move(reply));
  return {};
}

// {path (or storage key), method, status, delay_ms, hold (a latch name), stall, cut_after,
//  times, storage, after_handler}
Answer add_fault(FakeService& service, const json& body) {
  Fault fault;
  // status is set only when given, so Fault keeps its own default otherwise; times defaults to -1.
  if (body.contains("status")) fault.status = body["status"].get<int>();
  fault.s3_code = body.value("s3_code", "");
  fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
  if (const std::string hold = body.value("hold", ""); !hold.empty())
    fault.hold = service.latches().closed(hold);
  if (body.contains("cut_after")) fault.cut_after = body["cut_after"].get<std::size_t>();
  fault.ignore_range = body.value("ignore_range", false);
  fault.stall = body.value("stall", false);
  fault.after_handler = body.value("after_handler", false);
  fault.times = body.value("times", -1);
  const std::string method = body.value("method", "*");
  // storage chooses both the target (key rather than path) and which of the service's fault tables
  // receives the fault.
  if (body.value("storage", false)) {
    service.fault_storage(body.value("key", ""), fault, method);
  } else {
    service.fault_api(body.value("path", ""), fault, method);
  }
  return {};
}

// {node, bytes (standard Base64), fragment_size, key_bytes, aad_version}: a file that the
// download plan and the assembled copy serve, sealed at once.
Answer add_download(FakeService& service, const json& body) {
  // The bytes are decoded before anything else, so bad Base64 is refused before any plan options
  // are read.
  std::optional<std::string> bytes = from_base64(body.value("bytes", ""));
  if (!bytes) return refuse(400, "bytes is not Base64");
  FakePlanOptions plan;
  plan.fragment_size = body.value("fragment_size", plan.fragment_size);
  plan.key_bytes = body.value("key_bytes", plan.key_bytes);
  plan.aad_version = body.value("aad_version", plan.aad_version);
  // A fragment_size of 0 is refused here, before it reaches the downloads store.
  if (plan.fragment_size == 0) return refuse(400, "fragment_size must be above 0");
  service.downloads().add_file(body.value("node", ""), std::move(*bytes), plan);
  return {};
}

Answer request_log(FakeService& service) {
  json out = json::array();
  // Headers become [name, value] pairs, which keeps their order and any duplicates; optional
  // values that are absent become null.
  for (const LoggedRequest& r : service.requests()) {
    json headers = json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    out.push_back({
        {"endpoint", r.endpoint == Endpoint::api ? "api" : "storage"},
        {"method", r.method},
        {"target", r.target},
        {"headers", std::move(headers)},
        {"body_size", r.body_size},
        {"body", r.body ? json(*r.body) : json(nullptr)},
        {"session_user", r.session_user},
        {"answer_start_ms", r.answer_start_ms ? json(*r.answer_start_ms) : json(nullptr)},
        {"answer_end_ms", r.answer_end_ms ? json(*r.answer_end_ms) : json(nullptr)},
    });
  }
  return {200, json{{"requests", std::move(out)}}};
}

// The check-out locks held now and every release received.
Answer checkouts(FakeService& service) {
  json locks = json::array();
  // One entry per node holding a check-out lock, with its user, device and session.
  for (const auto& [node, lock] : service.uploads().edit_locks()) {
    locks.push_back(
        {{"node", node}, {"user", lock.user}, {"device", lock.device}, {"session", lock.session}});
  }
  json releases = json::array();
  for (const auto& [node, query] : service.uploads().releases()) {
    releases.push_back({{"node", node}, {"query", query}});
  }
  return {200, json{{"locks", std::move(locks)}, {"releases", std::move(releases)}}};
}

// {file_id}: the bytes that finalising or a saved version decrypted and verified.
Answer upload_plaintext(FakeService& service, const json& body) {
  // Unknown file ids get 404. The bytes go out as Base64 because a JSON string can't carry
  // arbitrary bytes.
  const std::optional<std::string> plain = service.uploads().plaintext(body.value("file_id", ""));
  if (!plain) return refuse(404, "no verified upload with that file id");
  return {200, json{{"plaintext", to_base64(*plain)}}};
}

// {user_id, name, platform, app_version, created_at, last_seen_at}: a device as if enrolled.
Answer add_device(FakeService& service, const json& body) {
  FakeDevice device;
  device.user_id = body.value("user_id", "");
  device.name = body.value("name", "");
  device.platform = body.value("platform", "macos");
  device.app_version = body.value("app_version", "");
  device.public_key = body.value("public_key", "");
  device.created_at = body.value("created_at", std::int64_t{0});
  // last_seen_at is taken only when it is a number, so null or a missing key leaves the device's
  // default.
  if (body.contains("last_seen_at") && body["last_seen_at"].is_number()) {
    device.last_seen_at = body["last_seen_at"].get<std::int64_t>();
  }
  return {200, json{{"id", service.devices().add(std::move(device)).id}}};
}

json factors_out(const FakeUser& user) {
  json out = json::array();
  // Only id and status go out; factor secrets are not echoed.
  for (const FakeFactor& f : user.factors) out.push_back({{"id", f.id}, {"status", f.status}});
  return out;
}

// Compares method and path exactly, in order, and the first match wins; an unmatched pair answers
// 404. The helpers read the body with typed gets that can throw, and serve_one turns the exception
// into a 400.
Answer route(FakeService& service, const Exchange& x) {
  const bool post = x.method == "POST";
  if (x.method == "GET" && x.path == "/users/default")
    return {200, user_out(service.default_user())};
  if (x.method == "GET" && x.path == "/users/second") return {200, user_out(service.second_user())};
  if (post && x.path == "/users") {
    const FakeUser user = service.add_user(user_of(x.body));
    json out = user_out(user);
    out["factors"] = factors_out(user);
    return {200, out};
  }
  if (post && x.path == "/invites") {
    service.add_invite({x.body.value("token", ""), x.body.value("email", ""),
                        x.body.value("name", ""), x.body.value("first_name", ""),
                        x.body.value("campaign", ""), x.body.value("reason", ""),
                        x.body.value("sign_in", true)});
    return {};
  }
  if (post && x.path == "/nodes") return add_nodes(service, x.body);
  if (post && x.path == "/nodes/bulk") return add_bulk(service, x.body);
  if (post && x.path == "/nodes/update") return update_node(service, x.body);
  if (post && x.path == "/nodes/remove") return remove_nodes(service, x.body);
  if (post && x.path == "/trash/mode") {
    service.api_state().set_empty_trash_queued(x.body.value("queued", false));
    return {};
  }
  if (post && x.path == "/devices") return add_device(service, x.body);
  if (post && x.path == "/mailbox") {
    // Answers the tokens the service's mailbox holds for that email.
    return {200, json{{"tokens", service.mailbox(x.body.value("email", ""))}}};
  }
  if (post && x.path == "/replies") return set_reply(service, x.body);
  if (post && x.path == "/replies/clear") {
    service.clear_reply(x.body.value("method", "*"), x.body.value("path", ""));
    return {};
  }
  if (post && x.path == "/faults") return add_fault(service, x.body);
  if (post && x.path == "/downloads") return add_download(service, x.body);
  if (post && x.path == "/faults/clear") {
    service.clear_faults();
    return {};
  }
  if (post && x.path == "/latches/open") {
    service.latches().get(x.body.value("name", ""))->open();
    return {};
  }
  if (x.method == "GET" && x.path == "/latches") {
    json out = json::array();
    // Lists each latch with whether it is open and the held flag the table reports.
    for (const LatchTable::State& l : service.latches().states()) {
      out.push_back({{"name", l.name}, {"open", l.open}, {"held", l.held}});
    }
    return {200, json{{"latches", std::move(out)}}};
  }
  if (post && x.path == "/shares/script") {
    service.shares().set_script(FakeShares::script_of(x.body));
    return {};
  }
  if (post && x.path == "/viewer") {
    // seed's error text becomes a 400.
    if (auto refused = service.viewer().seed(x.body)) return refuse(400, *refused);
    return {};
  }
  if (x.method == "GET" && x.path == "/shares")
    return {200, json{{"shares", service.shares().records_json()}}};
  if (x.method == "GET" && x.path == "/requests") return request_log(service);
  if (x.method == "GET" && x.path == "/checkouts") return checkouts(service);
  if (post && x.path == "/uploads/plaintext") return upload_plaintext(service, x.body);
  if (post && x.path == "/storage") {
    if (x.body.contains("idle_ms")) {
      service.set_storage_idle_limit(std::chrono::milliseconds(x.body.value("idle_ms", 20'000)));
    }
    // expire_links is acted on only when true; false or a missing key changes nothing.
    if (x.body.value("expire_links", false)) service.expire_presigned_urls();
    return {};
  }
  if (post && x.path == "/requests/clear") {
    service.clear_requests();
    return {};
  }
  return refuse(404, "no such control route");
}

// Any other status gets the generic phrase "Error"; clients go by the number.
std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Serves exactly one request per connection. It reads the head up to the blank line, parses the
// request line and Content-Length, reads the rest of the body, routes it, and replies with
// connection: close. A read error drops the connection without any reply.
void serve_one(FakeService& service, tcp::socket& socket) {
  asio::streambuf buffer;
  boost::system::error_code ec;
  // read_until may read past the head; the extra bytes stay in the buffer and count toward the
  // body.
  const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", ec);
  if (ec) return;
  std::string head(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
  buffer.consume(head_size);

  Exchange x;
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  Answer answer;
  std::size_t length = 0;
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    answer = refuse(400, "bad request line");
  } else {
    x.method = head.substr(0, sp1);
    x.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query string is dropped, so routes match on the path alone.
    x.path = x.path.substr(0, x.path.find('?'));
    // Walks the header lines from one CRLF to the next. The last Content-Length wins, and one that
    // from_chars can't parse leaves length as it was.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos &&
          equals_ignoring_case(line.substr(0, colon), "content-length")) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::from_chars(value.data(), value.data() + value.size(), length);
      }
      at = end;
    }
    // A Content-Length of 20000000 exceeds the 16 MiB limit and is refused without reading the
    // body.
    if (length > kBodyLimit) answer = refuse(400, "body too large");
  }
  // Only a request still at 200 reads its body; the refusals above skip the read and reply at
  // once.
  if (answer.status == 200) {
    // Reads only the part of the body that read_until did not already buffer.
    if (buffer.size() < length)
      asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), ec);
    if (ec) return;
    std::string text(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
    try {
      // An empty body counts as {}. JSON syntax errors and exceptions from the handlers both
      // become a 400 carrying the exception's text.
      x.body = text.empty() ? json::object() : json::parse(text);
      answer = route(service, x);
    } catch (const std::exception& e) {
      answer = refuse(400, e.what());
    }
  }
  // replace substitutes invalid UTF-8 in strings instead of throwing, so an echoed value with bad
  // bytes can't stop the reply.
  const std::string body = answer.body.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string reply =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\nconnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(reply), ec);
  // Shutting down both directions ends the exchange; errors are ignored because the connection is
  // finished either way.
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

// Owns the io_context, the acceptor and the thread that runs them; service is borrowed and must
// outlive the channel.
struct ControlChannel::Impl {
  FakeService& service;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  explicit Impl(FakeService& s) : service(s) {}

  void accept() {
    // Each callback serves its connection synchronously and only then starts the next accept, so a
    // slow client holds up every later control request.
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;  // closed: the channel is stopping
      serve_one(service, socket);
      accept();
    });
  }
};

ControlChannel::ControlChannel(FakeService& service, std::uint16_t port)
    : impl_(std::make_unique<Impl>(service)) {
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("control channel: " + ec.message());
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ControlChannel::~ControlChannel() {
  // stop() makes run() return even with an accept pending, so join() can finish; the acceptor is
  // closed afterwards, when Impl is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ControlChannel::port() const {
  // The port actually bound, which matters when 0 was passed to the constructor.
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace orvanta::testing
