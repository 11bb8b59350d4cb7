/*
 * Lets the transport take every request body as views. Span sources answer directly, and string
 * sources have each chunk moved into shared storage that the span's keep holds alive.
 */
#include "http/body_span.h"

namespace orvanta::http {

asio::awaitable<Result<std::optional<std::string>>> SpanBodySource::next() {
  Result<std::optional<BodySpan>> span = co_await next_span();
  if (!span) co_return fail(span.error());
  if (!*span) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::in_place, (*span)->bytes.data(), (*span)->bytes.size());
}

asio::awaitable<Result<std::optional<BodySpan>>> next_body_span(BodySource& source) {
  // A span source skips the string copy its own next() would make.
  if (auto* spans = dynamic_cast<SpanBodySource*>(&source)) co_return co_await spans->next_span();
  Result<std::optional<std::string>> text = co_await source.next();
  if (!text) co_return fail(text.error());
  if (!*text) co_return std::optional<BodySpan>();
  auto kept = std::make_shared<const std::string>(std::move(**text));
  const std::span<const char> bytes(kept->data(), kept->size());
  co_return std::optional<BodySpan>(BodySpan{bytes, std::move(kept)});
}

}  // namespace orvanta::http
