// Replies that Beast's serializer does not write for us: a body that is chunked or ended by a
// close, cut or stalled part-way, or followed by bytes without end. The listener hands such a
// reply here; the connection does not serve another request after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <optional>

#include "fake_service/http_message.h"
#include "fake_service/tls_stream.h"

namespace orvanta::testing {

// True when the reply or its fault asks for more than a plain reply with content-length and an
// optional cut.
bool needs_raw_reply(const FakeReply& reply, const std::optional<Fault>& fault);

// Writes the reply as its framing and fault say. Ends with a clean TLS close for a body ended
// by a close, a dropped socket after a cut, or never (a stall) until the io_context stops.
boost::asio::awaitable<void> write_raw_reply(TlsStream& stream, const FakeReply& reply,
                                             const std::optional<Fault>& fault, bool head_only);

}  // namespace orvanta::testing
