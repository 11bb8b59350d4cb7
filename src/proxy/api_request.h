// The one way the host's own code calls the service: a request to a path under the service base
// URL, refused when the path leads to another origin, carrying the client header. The session
// cookie is not added here: the API client takes it from the shared cookie store when it sends,
// and stores the cookies of the reply. A job's requests (job_request) carry the session the job
// started under instead, and are not made once that sign-in has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/account.h"
#include "http/client.h"
#include "http/url.h"
#include "base/result.h"
#include "proxy/upstream.h"

namespace orvanta {

// base joined with path (and query) by the URL rules; "bad path" when the result's origin
// (scheme, host and port) is not the base's, the parser's error text when it cannot be joined.
Result<Url> api_target(const Url& base, std::string_view path);

// A request for method and path on the service, with x-orvanta-client. Callers add their body
// and send it with up.api_client. No whole-request time limit, but a connection that stalls
// (kApiLowSpeed: under 1 byte/s for 300 s) fails the call.
Result<http::Request> api_request(const Upstream& up, std::string_view method,
                                  std::string_view path);

// The session of a job that starts now: the current sign-in's ticket (none without an account)
// and the Cookie header the store holds for the service now.
JobSession job_session(const Upstream& up, const Account* account);

// What a job's request is for: the job's own work, or the clean-up of what it reserved (the
// abandon of a plan), which may still go under a session that was only left here.
enum class JobCall { work, clean_up };

// api_request for a job: sent with the job's own session, never the store's. Fails with
// kSignedOut once the job's sign-in has ended (for clean_up: once its session is known to be
// closed too), so nothing of one person's job goes out after they have gone.
Result<http::Request> job_request(const Upstream& up, const Account* account,
                                  const JobSession& session, std::string_view method,
                                  std::string_view path, JobCall call = JobCall::work);

// Adds x-orvanta-client to a request; a request already in error is passed on as it is.
Result<http::Request> with_client_header(const Upstream& up, Result<http::Request> request);

// Opens the API client's first connection at start-up: one HEAD of the base URL (without the
// client header), logged with the reply's HTTP version and the time it took. No retry.
boost::asio::awaitable<void> warm_up_server(Upstream up);

}  // namespace orvanta
