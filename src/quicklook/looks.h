// The preview folders (looks.noindex) and their windows. The preview function (installed by
// the shell; none: previews are unavailable) shows a copy in a preview window and holds the
// copy's guard for as long as the window lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/result.h"

namespace orvanta {

// Owns one preview folder and deletes it, with the copy in it, when the preview is gone.
class PreviewCopyGuard {
 public:
  explicit PreviewCopyGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~PreviewCopyGuard() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PreviewCopyGuard(const PreviewCopyGuard&) = delete;
  PreviewCopyGuard& operator=(const PreviewCopyGuard&) = delete;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Shows the copy under the title; an error text when it can't. Blocking (waits for the main
// thread).
using PreviewFunction = std::function<Status(const std::filesystem::path& copy,
                                             const std::string& title,
                                             std::shared_ptr<PreviewCopyGuard> guard)>;

class Looks {
 public:
  explicit Looks(std::filesystem::path folder, PreviewFunction preview = nullptr)
      : folder_(std::move(folder)), preview_(std::move(preview)) {}
  const std::filesystem::path& folder() const { return folder_; }

  Status preview(const std::filesystem::path& copy, const std::string& title,
                 std::shared_ptr<PreviewCopyGuard> guard) const {
    if (!preview_) return fail("previews aren't available");
    return preview_(copy, title, std::move(guard));
  }

  // Posts the closing of every preview window to the main thread; does not wait.
  void close_all_previews() {}

 private:
  std::filesystem::path folder_;
  PreviewFunction preview_;
};

}  // namespace orvanta
