// A gate a test holds replies at: a reply whose fault names a latch is written only once the
// test opens it (through the control channel), so a test decides when a slow answer arrives
// instead of the fake sleeping. Thread-safe; an open latch lets every later reply through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta::testing {

class Latch {
 public:
  // Lets every held reply go on, and every later one at once.
  void open();
  bool is_open() const;
  // How many replies wait at the latch now.
  std::size_t held() const;
  // Returns once the latch is open (at once when it is); ends early when the io_context stops.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  // The waiters' timers, owned by their coroutines: a connection torn down while held leaves
  // an expired entry here, never a timer outliving its io_context.
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

// The latches of one fake by name.
class LatchTable {
 public:
  // The latch of that name, made closed when there is none.
  std::shared_ptr<Latch> get(const std::string& name);
  // For a new fault: the latch of that name if still closed, else a fresh closed one in its
  // place, so every fault holds its replies until the next open of its name.
  std::shared_ptr<Latch> closed(const std::string& name);
  struct State {
    std::string name;
    bool open = false;
    std::size_t held = 0;
  };
  std::vector<State> states() const;
  // Opens every latch and forgets them, so the next test's latch of the same name starts closed.
  void open_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Latch>>> latches_;
};

}  // namespace orvanta::testing
