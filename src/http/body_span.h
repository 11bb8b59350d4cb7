// Request bodies sent from their owner's own buffers: a SpanBodySource hands out views
// (BodySpan) instead of strings, so a fragment or a chunk goes to curl without first being
// copied into a string. The transport asks every source through next_body_span(), so sources
// that give strings keep working as they are.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "http/client.h"

namespace orvanta::http {

// Bytes of a request body that stay in a buffer their source owns: the transport reads them
// from there and lets go of `keep` once it has (on any thread), so the buffer can be reused.
struct BodySpan {
  std::span<const char> bytes;
  std::shared_ptr<const void> keep;
};

// A body source that hands out views of its buffers. Called as BodySource::next() is.
class SpanBodySource : public BodySource {
 public:
  // The next bytes of the body, in order; nothing once the body is complete.
  virtual asio::awaitable<Result<std::optional<BodySpan>>> next_span() = 0;
  // A copy of the next span, for a caller that takes text.
  asio::awaitable<Result<std::optional<std::string>>> next() override;
};

// The next chunk of any source: a SpanBodySource's own span, or next()'s text kept by the span.
asio::awaitable<Result<std::optional<BodySpan>>> next_body_span(BodySource& source);

}  // namespace orvanta::http
