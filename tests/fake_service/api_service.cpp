/*
 * Dispatches the fake service's HTTP requests and provides the reply helpers the route files
 * share. The constructor gathers the six route lists into one vector, and add_routes appends more
 * after them. answer works in a fixed order: a fault scripted before the handler, then a fixed
 * reply from set_reply, then the first route matching both path and method. The fixed replies are
 * only touched under replies_mutex_.
 */
#include "fake_service/api_service.h"

namespace orvanta::testing {

FakeReply json_reply(int status, const nlohmann::json& value) {
  return FakeReply{
      status, {{"content-type", "application/json"}, {"cache-control", "no-store"}}, value.dump()};
}

FakeReply json_error(int status, std::string_view message) {
  return json_reply(status, nlohmann::json{{"error", message}});
}

std::optional<std::string> request_cookie(const FakeRequest& request, std::string_view name) {
  // Header names match in any case; pairs split on ';' and lose leading spaces, and the first pair
  // with the name wins: a=1; orv_session=xyz gives xyz. Only the first '=' splits, so a value may
  // contain more.
  for (const auto& [header, value] : request.headers) {
    if (!equals_ignoring_case(header, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<FakeUser> signed_in_user(ApiContext& context, const FakeRequest& request) {
  auto token = request_cookie(request, kSessionCookie);
  // An empty cookie value counts as no session.
  if (!token || token->empty()) return std::nullopt;
  return context.state.session_user(*token);
}

ApiService::ApiService(ApiContext context, FaultTable& faults)
    : context_(context), faults_(faults) {
  // answer tries routes in this order, so a matching route from an earlier list shadows a later
  // one.
  for (auto make : {session_routes, listing_routes, account_routes, device_routes, security_routes,
                    manage_routes}) {
    for (auto& route : make()) routes_.push_back(std::move(route));
  }
}

std::optional<Fault> ApiService::fault_for(const FakeRequest& head) {
  return faults_.take(head.path, head.method);
}

std::string ApiService::session_of(const FakeRequest& head) {
  const std::optional<std::string> token = request_cookie(head, kSessionCookie);
  if (!token || token->empty()) return {};
  return context_.state.token_owner(*token).value_or(std::string());
}

void ApiService::add_routes(std::vector<ApiRoute> routes) {
  for (auto& route : routes) routes_.push_back(std::move(route));
}

void ApiService::set_reply(std::string method, std::string path, FakeReply reply) {
  // An empty method is stored as *, the any-method key; setting the same pair again replaces the
  // reply.
  std::pair key{method.empty() ? std::string(1, '*') : std::move(method), std::move(path)};
  std::lock_guard lock(replies_mutex_);
  replies_[std::move(key)] = std::move(reply);
}

void ApiService::clear_reply(std::string_view method, std::string_view path) {
  std::lock_guard lock(replies_mutex_);
  replies_.erase(std::pair{std::string(method.empty() ? "*" : method), std::string(path)});
}

FakeReply ApiService::answer(FakeRequest request, const std::optional<Fault>& fault) {
  // A fault without after_handler answers before any route runs, so no state changes.
  if (fault && fault->status && !fault->after_handler) {
    return json_error(*fault->status, "scripted failure");
  }
  {
    std::lock_guard lock(replies_mutex_);
    // A fixed reply for the exact method wins over one set for any method.
    for (const std::string& method : {request.method, std::string("*")}) {
      auto it = replies_.find(std::pair{method, request.path});
      if (it != replies_.end()) return it->second;
    }
  }
  bool path_known = false;
  for (const auto& route : routes_) {
    const bool path_matches =
        route.prefix ? request.path.starts_with(route.path) && request.path.ends_with(route.suffix)
                     : request.path == route.path;
    if (!path_matches) continue;
    // A path match with the wrong method is remembered so the answer is 405, not 404.
    path_known = true;
    if (route.method == "*" || route.method == request.method) {
      FakeReply reply = route.handler(context_, request);
      // The work is done, but its answer is lost on the way.
      if (fault && fault->status && fault->after_handler)
        return json_error(*fault->status, "scripted failure");
      return reply;
    }
  }
  if (path_known) return json_error(405, "method not allowed");
  return json_error(404, "not found");
}

}  // namespace orvanta::testing
