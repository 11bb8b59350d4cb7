// An io_context that runs only when the test steps it, on the test's own thread, so a test of
// the run-time primitives decides exactly when each task runs and when the clock moves.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace orvanta::testing {

namespace asio = boost::asio;

// What a spawned task came to: nothing yet, its value, or that it threw (cancelled).
template <class T>
struct TaskEnd {
  std::optional<T> value;
  bool threw = false;
  bool done() const { return value.has_value() || threw; }
};

class SteppedIo {
 public:
  // Runs every handler that is ready, then returns.
  void step() {
    io.restart();
    io.poll();
  }

  // Runs handlers as they become ready, real timers included, until done() holds or guard
  // passes (a guard against a hung test, not a clock). true when done() holds.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(10));
      if (io.stopped()) io.restart();
    }
    return done();
  }

  // Starts task; its end lands in the returned record. cancel() ends it (terminal).
  template <class T>
  std::shared_ptr<TaskEnd<T>> spawn(asio::awaitable<T> task,
                                    asio::cancellation_signal* cancel = nullptr) {
    auto end = std::make_shared<TaskEnd<T>>();
    auto done = [end](std::exception_ptr e, T value) {
      if (e) {
        end->threw = true;
      } else {
        end->value.emplace(std::move(value));
      }
    };
    if (cancel) {
      asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      asio::co_spawn(io, std::move(task), done);
    }
    return end;
  }

  asio::io_context io;
};

}  // namespace orvanta::testing
