// What the API proxy hands on after each reply that it gives a page: the status and the
// request's method, path and query, and the body. Three observers, called in this order: the
// local-data side (listing cache, open files, previews), the session side and the device side.
// Each is called on the request's task and must not hold it up: blocking work goes to the
// blocking pool or to a task of its own. A request that failed before a status arrived reaches
// none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

struct ApiReplyEvent {
  std::string_view method;
  std::string_view path;  // without the query
  const std::optional<std::string>& query;
  int status;
  std::string_view body;
  // The listing cache's owner generation read before the request was forwarded: a reply that
  // completes after a change of user is not written to the cache.
  std::uint64_t cache_generation = 0;
};

struct ApiObservers {
  using Observer = std::function<void(const ApiReplyEvent&)>;
  Observer local_data;
  Observer session;
  Observer device;
  // Read before each request is forwarded (the listing cache's owner generation); none: 0.
  std::function<std::uint64_t()> generation;
};

}  // namespace orvanta
