/*
 * Sends twenty log posts through handle_scheme_request, each with its own numbered body and its
 * own promise. The reply callback fulfils that promise, so a callback run twice would throw, and
 * every reply must carry status 204.
 */
#include "lib/scheme.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/test_app.h"

namespace orvanta {
namespace {

TEST(SchemeRequest, EachRequestIsItsOwnTaskAndAnsweredOnce) {
  testing::TestApp t;
  constexpr int kRequests = 20;
  std::vector<std::promise<Reply>> replies(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    Request r;
    r.method = "POST";
    r.path = "/__log";
    r.body = WipedString(R"({"msg":"n)" + std::to_string(i) + R"("})");
    handle_scheme_request(t.app, std::move(r), [&replies, i](Reply reply) {
      replies[i].set_value(std::move(reply));  // a second call would throw
    });
  }
  for (auto& p : replies) EXPECT_EQ(p.get_future().get().status, 204);
}

}  // namespace
}  // namespace orvanta
