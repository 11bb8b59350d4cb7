// The /__s3 storage proxy: a page cannot fetch a presigned storage URL itself (the app's
// origin fails the bucket's cross-origin rules), so the page shim sends it here as
// /__s3?u={url}. Only presigned URLs of the product's own buckets pass; the request goes out on
// the storage client, without cookies or the client header. Bodies are held whole in memory:
// the route is meant for fragment-sized transfers.
//
// Runs on the request's task; any number run at once over the storage client's pool. The
// presigned URL's query is a credential: it is never logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/replies.h"
#include "proxy/proxy.h"

namespace orvanta {

// Answers a page's request to /__s3: 400 "missing u", 403 for a URL that is not presigned
// storage, 405 for a method other than GET, PUT and HEAD (checked in that order), 400 for an
// x-amz-* page header that the link does not sign (storage would refuse the request), 502 when
// storage cannot be reached, else storage's own status, returned headers and body; a HEAD also
// gets storage's content-length.
// The request's body is moved into the outgoing request, never copied.
boost::asio::awaitable<Reply> handle_storage_proxy(const ProxyContext& app, Request request);

}  // namespace orvanta
