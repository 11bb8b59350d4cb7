/*
 * Serves one cached listing. The query's u value becomes a cache key. The encrypted entry is read
 * and decrypted on the blocking pool, and its plaintext goes back as JSON.
 */
#include "cache/cache_route.h"

#include "cache/listing_key.h"

namespace orvanta {

boost::asio::awaitable<Reply> handle_cache(std::shared_ptr<DiskCache> cache, Runtime* runtime,
                                           const Request& request) {
  std::optional<std::string> key = cache_key_from_query(request.query);
  if (!key) co_return json_error(400, "not a cached listing");
  // A cache that failed to open, or no runtime for blocking work, answers as a plain miss.
  if (!cache || runtime == nullptr) co_return empty_response(404);
  // The lambda holds the shared cache and its own key by value, so both stay alive while the read
  // runs on another thread.
  auto read = [cache, key = std::move(*key)] { return cache->read_cache_entry(key); };
  std::optional<WipedString> body = co_await run_blocking(*runtime, read);
  if (!body) co_return empty_response(404);
  Reply reply;
  reply.status = 200;
  reply.headers.emplace_back("content-type", "application/json");
  reply.headers.emplace_back("cache-control", "no-store");
  reply.body.assign(body->data(), body->size());
  co_return reply;
}

}  // namespace orvanta
