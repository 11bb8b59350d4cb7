#include "quicklook/previews.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/waiter.h"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

constexpr int kTimedOut = 1;
constexpr int kAnswered = 2;

std::string lower_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Office conversions one at a time: each one starts a whole office suite.
std::mutex& conversion_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool PreviewReply::claim() {
  int pending = 0;
  return state_.compare_exchange_strong(pending, 1);
}

bool PreviewReply::abandon() {
  int pending = 0;
  return state_.compare_exchange_strong(pending, 2);
}

void PreviewReply::answer(Status status) {
  {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(status);
  }
  cv_.notify_all();
}

void PreviewReply::time_out() {
  {
    std::lock_guard lock(mutex_);
    timed_out_ = true;
  }
  cv_.notify_all();
}

Status PreviewReply::wait_answer() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

std::optional<Status> PreviewReply::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return answer_.has_value() || timed_out_; });
  return answer_;
}

void Previews::open_preview_window(PreviewRequest request) {
  // Given up by its waiter: dropping the request deletes the copy.
  if (request.reply && !request.reply->claim()) return;
  const auto reply = [&](Status status) {
    if (request.reply) request.reply->answer(std::move(status));
  };
  if (!main_->is_main_thread()) return reply(fail("not on the main thread"));
  if (!is_valid_utf8(request.path)) return reply(fail("unreadable file path"));
  auto window = windows_->open(fs::path(request.path), request.title, request.no_capture);
  if (!window) {
    log::warn(log::Target::quicklook, "preview: {}", window.error());
    return reply(fail(std::string(kPreviewUnavailable)));
  }
  open_.push_back({std::move(*window), std::move(request.copy)});
  reply({});
}

void Previews::reap_closed_previews() {
  std::vector<Open> all = std::exchange(open_, {});
  for (Open& entry : all) {
    if (entry.window->visible_or_minimised()) open_.push_back(std::move(entry));
  }
  // The others go here: the window first, then the copy it showed.
  for (Open& entry : all) {
    if (entry.window) {
      entry.window.reset();
      entry.copy.reset();
    }
  }
}

void Previews::close_all_previews_now() {
  std::vector<Open> all = std::exchange(open_, {});
  for (Open& entry : all) {
    entry.window->close();
    entry.window.reset();
    entry.copy.reset();
  }
}

bool shown_directly(const fs::path& file) {
  static constexpr std::string_view kDirect[] = {".pdf", ".png", ".jpg",  ".jpeg", ".gif",
                                                 ".bmp", ".tif", ".tiff", ".webp"};
  const std::string ext = lower_extension(file);
  for (std::string_view direct : kDirect) {
    if (ext == direct) return true;
  }
  return false;
}

Status show_preview(const PreviewHost& host, const fs::path& file, const std::string& title,
                    std::shared_ptr<PreviewCopyGuard> copy) {
  fs::path shown = file;
  if (!shown_directly(file)) {
    if (host.converter == nullptr) return fail(std::string(kPreviewUnavailable));
    std::lock_guard one_at_a_time(conversion_mutex());
    auto pdf = host.converter->to_pdf(file, file.parent_path());
    if (!pdf) {
      log::warn(log::Target::quicklook, "preview: conversion failed: {}", pdf.error());
      return fail(std::string(kPreviewUnavailable));
    }
    shown = *pdf;
  }
  if (!host.main) return fail("the main thread isn't running");

  auto reply = std::make_shared<PreviewReply>();
  auto request = std::make_shared<PreviewRequest>(
      PreviewRequest{shown.string(), title, std::move(copy), true, reply});
  const bool posted = host.main->post([weak = host.previews, request] {
    if (const std::shared_ptr<Previews> previews = weak.lock()) {
      previews->open_preview_window(std::move(*request));
    }
  });
  // Either way the closure (and with it a request nobody took) is gone by now or will be on
  // the main thread; an unposted one was destroyed here, deleting the copy.
  request.reset();
  if (!posted) return fail("the main thread isn't running");

  auto deadline = std::make_shared<detail::Waiter>(host.executor);
  host.timer->arm(host.timer->deadline_in(kPreviewAnswerWait), deadline, kTimedOut);
  // Set after arm: a waiter keeps one clean-up, and ours must be the one that runs (the
  // timer's own would only cancel its wait early; unset, that wait just runs out).
  deadline->on_settled([reply, weak = std::weak_ptr<detail::Waiter>(deadline)] {
    const std::shared_ptr<detail::Waiter> settled = weak.lock();
    if (settled && settled->outcome() == kTimedOut) reply->time_out();
  });
  std::optional<Status> answer = reply->wait();
  if (!answer) {
    // Not yet taken by the main thread: it drops the request, whose guard deletes the copy.
    if (reply->abandon()) return fail(std::string(kPreviewNoAnswer));
    answer = reply->wait_answer();  // taken just now: its answer is on the way
  }
  deadline->settle(kAnswered);  // frees the armed deadline
  return *answer;
}

void close_all_previews(const PreviewHost& host) {
  if (!host.main) return;
  host.main->post([weak = host.previews] {
    if (const std::shared_ptr<Previews> previews = weak.lock()) previews->close_all_previews_now();
  });
}

PreviewTick::PreviewTick(std::shared_ptr<platform::MainThread> main,
                         std::shared_ptr<Previews> previews, std::chrono::milliseconds period)
    : thread_([main = std::move(main), weak = std::weak_ptr<Previews>(previews),
               period](PeriodicThread::Pacer& pacer) {
        while (pacer.next(period)) {
          main->post([weak] {
            if (const std::shared_ptr<Previews> p = weak.lock()) p->reap_closed_previews();
          });
        }
      }) {}

}  // namespace orvanta
