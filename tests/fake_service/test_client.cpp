#include "fake_service/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

namespace orvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

struct ClientTarget {
  std::string host;
  std::uint16_t port = 443;
  std::string path = "/";
};

std::optional<ClientTarget> split_url(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  url.remove_prefix(8);
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  ClientTarget t;
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path.front() == '?') t.path.insert(0, "/");
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    t.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
    authority = authority.substr(0, colon);
  }
  t.host = authority;
  return t;
}

// skip(head) tells the parser that a HEAD reply has no body even if it states a length. The head
// is read on its own so status and headers are filled even when the body read then fails, and the
// body keeps whatever arrived.
ClientReply read_reply(beast::ssl_stream<beast::tcp_stream>& stream, bool head) {
  ClientReply reply;
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  http::read_header(stream, buffer, parser, ec);
  if (!ec) {
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    reply.body = parser.get().body();
  }
  if (ec) reply.error = ec.message();
  return reply;
}

}  // namespace

ClientReply fetch(const FakeService& service, const ClientRequest& request) {
  return fetch(
      FakeEndpoints{service.host(), service.port(), service.storage_port(), service.ca_file()},
      request);
}

ClientReply fetch(const FakeEndpoints& service, const ClientRequest& request) {
  ClientReply reply;
  auto target = split_url(request.url);
  if (!target) {
    reply.error = "not an https URL";
    return reply;
  }
  std::uint16_t port = target->port;
  if (target->host == service.service_host)
    port = service.port;
  else if (target->port == 443)
    port = service.storage_port;

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::error_code ec;
  tls.load_verify_file(service.ca_file.string(), ec);
  if (ec) {
    reply.error = "CA file: " + ec.message();
    return reply;
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  boost::system::error_code address_error;
  // make_address succeeds only for a literal IP, so SNI is set only for host names.
  asio::ip::make_address(target->host, address_error);
  if (address_error && !SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    reply.error = "SNI failed";
    return reply;
  }
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(request.timeout);
  // Every connection goes to loopback; the URL's host is used only for SNI, verification and the
  // Host header.
  tcp.socket().connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    reply.error = "handshake: " + ec.message();
    return reply;
  }

  if (!request.raw.empty()) {
    asio::write(stream, asio::buffer(request.raw), ec);
    if (ec) {
      reply.error = "write: " + ec.message();
      return reply;
    }
    if (request.hang_up) {
      tcp.socket().close(ec);
      reply.error = "hung up";
      return reply;
    }
    return read_reply(stream, request.method == "HEAD");
  }

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(target->path);
  message.version(11);
  // An explicit ":443" in the URL also gives a bare host here.
  message.set(http::field::host, target->port == 443
                                     ? target->host
                                     : target->host + ":" + std::to_string(target->port));
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = request.body;
  // prepare_payload sets Content-Length, to 0 for an empty body, so PUT and POST always state a
  // length.
  if (!request.body.empty() || request.method == "PUT" || request.method == "POST")
    message.prepare_payload();
  http::write(stream, message, ec);
  if (ec) {
    reply.error = "write: " + ec.message();
    return reply;
  }

  return read_reply(stream, request.method == "HEAD");
}

}  // namespace orvanta::testing
