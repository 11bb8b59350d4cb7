#include "proxy/storage_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "http/client.h"
#include "proxy/proxy.h"
#include "proxy/url_checks.h"

namespace orvanta {

namespace {

Reply protected_text(int status, std::string_view message) {
  Reply reply = text_response(status, message);
  protect_page(reply);
  return reply;
}

}  // namespace

boost::asio::awaitable<Reply> handle_storage_proxy(const ProxyContext& app, Request request) {
  const std::optional<std::string> u = query_u(request.query);
  if (!u) co_return protected_text(400, "missing u");
  // The URL as the URL rules read it is both the one checked and the one sent.
  const std::optional<Url> url = is_presigned_s3_url(*u);
  if (!url) co_return protected_text(403, "only presigned S3 URLs are allowed");
  const std::string& method = request.method;
  if (method != "GET" && method != "PUT" && method != "HEAD") {
    co_return protected_text(405, "method not allowed");
  }

  http::Request out;
  out.method = method;
  out.url = url->text();
  for (const auto& [name, value] : request.headers) {
    if (!storage_request_header_forwarded(name)) continue;
    if (ascii_iequals(name.substr(0, std::min<std::size_t>(name.size(), 6)), "x-amz-") &&
        !header_signed_by_link(url->query, name)) {
      // Storage would refuse the whole request ("headers present which were not signed").
      co_return protected_text(
          400, fmt::format("the storage link does not sign the {} header: send the request "
                           "without it, or ask for a link that signs it",
                           ascii_lower(name)));
    }
    out.headers.emplace_back(name, value);
  }
  if (!request.body.empty()) out.body = std::move(request.body);

  const std::shared_ptr<http::HttpClient> client = app.upstream.storage_client;
  Result<http::Response> response = fail("no HTTP client");
  if (client) response = co_await client->send(std::move(out));
  if (!response) {
    log::warn(log::Target::proxy, "{}: {}", url->path, response.error());  // never the query
    co_return server_unreachable(response.error());
  }

  Reply reply;
  reply.status = response->status;
  for (const auto& [name, value] : response->headers) {
    if (storage_reply_header_returned(name) && proxied_reply_header_kept(name, value)) {
      reply.headers.emplace_back(name, value);
    }
  }
  // A HEAD has no body to take the length from: storage's own length goes back, so that the
  // page learns the object's size.
  if (method == "HEAD") {
    if (const auto length = find_header(response->headers, "content-length")) {
      reply.headers.emplace_back("content-length", std::string(*length));
    }
  }
  reply.body = std::move(response->body);
  protect_page(reply);
  co_return reply;
}

}  // namespace orvanta
