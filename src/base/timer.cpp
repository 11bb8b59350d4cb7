#include "base/timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace orvanta {
namespace {

constexpr int kFired = 1;

class SystemTimer final : public Timer {
 public:
  const Clock& clock() const override { return system_clock(); }

  void arm(std::uint64_t deadline_ms, std::shared_ptr<detail::Waiter> waiter,
           int outcome) override {
    // SystemClock::monotonic_ms() is the steady clock shifted by one second.
    const auto expiry = std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(deadline_ms > 1000 ? deadline_ms - 1000 : 0));
    // The Asio timer is touched only on its strand: armed there, and cancelled there once the
    // waiter is settled some other way, so it does not linger until its deadline.
    auto strand = asio::make_strand(waiter->executor());
    auto timer = std::make_shared<asio::steady_timer>(strand, expiry);
    asio::post(strand, [timer, waiter, outcome] {
      timer->async_wait([timer, waiter, outcome](const boost::system::error_code& ec) {
        if (!ec) waiter->settle(outcome);
      });
    });
    waiter->on_settled([strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); });
  }
};

}  // namespace

asio::awaitable<void> Timer::wait_until(std::uint64_t deadline_ms) {
  auto waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  arm(deadline_ms, waiter, kFired);
  if (co_await waiter->wait() != kFired) detail::throw_cancelled();
}

asio::awaitable<void> Timer::wait_for(std::chrono::milliseconds duration) {
  return wait_until(deadline_in(duration));
}

std::uint64_t Timer::deadline_in(std::chrono::milliseconds duration) const {
  const auto ms = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
  return clock().monotonic_ms() + ms;
}

Timer& system_timer() {
  static SystemTimer timer;
  return timer;
}

}  // namespace orvanta
