// The preview windows on the main thread: the list of open previews, the request a download
// task hands over, the wait for its answer, and the one-second tick that removes the copies of
// closed windows.
//
// Threads: Previews is main-thread only (the list needs no lock); show_preview runs on the
// blocking pool and only posts to the main thread; PreviewTick runs a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/periodic_thread.h"
#include "base/result.h"
#include "base/timer.h"
#include "platform/main_thread.h"
#include "platform/preview.h"
#include "quicklook/looks.h"

namespace orvanta {

inline constexpr std::chrono::seconds kPreviewAnswerWait{10};
inline constexpr std::chrono::seconds kPreviewTickPeriod{1};
inline constexpr std::string_view kPreviewUnavailable = "Preview isn't available";
inline constexpr std::string_view kPreviewNoAnswer = "Preview didn't respond";

// The one-shot reply of a preview request. The main thread claims the request before it opens
// a window; a waiter that gave up marks it abandoned first, and the main thread then drops the
// request (its guard deletes the copy), so a copy never has two owners.
class PreviewReply {
 public:
  // Main thread: true when the request is still wanted; from then on it must be answered.
  bool claim();
  // Waiter, after its time ran out: true when the main thread had not claimed it yet.
  bool abandon();
  void answer(Status status);
  // Waits for the answer, or until timed_out() was called.
  std::optional<Status> wait();
  // Waits for the answer alone (the request was claimed).
  Status wait_answer();
  void time_out();

 private:
  std::atomic<int> state_{0};  // 0 pending, 1 claimed, 2 abandoned
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Status> answer_;
  bool timed_out_ = false;
};

struct PreviewRequest {
  std::string path;  // the file path's bytes
  std::string title;
  std::shared_ptr<PreviewCopyGuard> copy;
  bool no_capture = true;
  std::shared_ptr<PreviewReply> reply;
};

// The open previews. Main thread only.
class Previews {
 public:
  Previews(std::shared_ptr<platform::MainThread> main, platform::PreviewWindows& windows)
      : main_(std::move(main)), windows_(&windows) {}
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  // The main-thread body of a request: opens the window and keeps its copy, or answers with
  // the error (and drops the copy).
  void open_preview_window(PreviewRequest request);
  // Drops every preview whose window is neither visible nor minimised, deleting its copy.
  void reap_closed_previews();
  // Closes every preview and deletes every copy.
  void close_all_previews_now();
  std::size_t open_count() const { return open_.size(); }

 private:
  struct Open {
    std::unique_ptr<platform::PreviewWindow> window;
    std::shared_ptr<PreviewCopyGuard> copy;
  };
  std::shared_ptr<platform::MainThread> main_;
  platform::PreviewWindows* windows_;
  std::vector<Open> open_;
};

// What show_preview reaches. The previews object lives on the main thread, which alone may
// destroy it (it holds windows): held weakly here, and only posted to.
struct PreviewHost {
  std::shared_ptr<platform::MainThread> main;
  std::weak_ptr<Previews> previews;
  Timer* timer = nullptr;
  boost::asio::any_io_executor executor;             // where the deadline's waiter lives
  platform::DocumentConverter* converter = nullptr;  // none: office documents can't be shown
};

// Whether the file is drawn as it is (PDF, images) rather than converted first.
bool shown_directly(const std::filesystem::path& file);

// Shows the copy in a preview window: converts an office document into a PDF beside it (one
// conversion at a time), posts the request to the main thread and waits up to 10 s for the
// answer. Blocking: the blocking pool only.
Status show_preview(const PreviewHost& host, const std::filesystem::path& file,
                    const std::string& title, std::shared_ptr<PreviewCopyGuard> copy);

// Posts close_all_previews_now to the main thread and returns (a failed post is ignored).
void close_all_previews(const PreviewHost& host);

// Posts reap_closed_previews to the main thread every period until stopped; the destructor
// stops and joins the thread.
class PreviewTick {
 public:
  PreviewTick(std::shared_ptr<platform::MainThread> main, std::shared_ptr<Previews> previews,
              std::chrono::milliseconds period = kPreviewTickPeriod);
  void stop() { thread_.stop(); }

 private:
  PeriodicThread thread_;
};

}  // namespace orvanta
