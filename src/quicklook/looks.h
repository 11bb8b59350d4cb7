// The preview folders (looks.noindex) and their windows. The preview function (installed by
// the setup step; none: previews are unavailable) shows a copy in a preview window and holds
// the copy's guard for as long as the window lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"

namespace orvanta {

// Owns one preview folder and deletes it, with the copy in it, when the preview is gone. A
// folder that can't be removed is logged; the next start wipes it with looks.noindex.
class PreviewCopyGuard {
 public:
  explicit PreviewCopyGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~PreviewCopyGuard();
  PreviewCopyGuard(const PreviewCopyGuard&) = delete;
  PreviewCopyGuard& operator=(const PreviewCopyGuard&) = delete;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Shows the copy under the title; an error text when it can't. Blocking (waits for the main
// thread): call it from the blocking pool.
using PreviewFunction =
    std::function<Status(const std::filesystem::path& copy, const std::string& title,
                         std::shared_ptr<PreviewCopyGuard> guard)>;

class Looks {
 public:
  explicit Looks(std::filesystem::path folder, PreviewFunction preview = nullptr,
                 std::function<void()> close_all = nullptr)
      : folder_(std::move(folder)),
        preview_(std::move(preview)),
        close_all_(std::move(close_all)) {}
  const std::filesystem::path& folder() const { return folder_; }

  Status preview(const std::filesystem::path& copy, const std::string& title,
                 std::shared_ptr<PreviewCopyGuard> guard) const {
    if (!preview_) return fail("previews aren't available");
    return preview_(copy, title, std::move(guard));
  }

  // Posts the closing of every preview window to the main thread; does not wait.
  void close_all_previews() const {
    if (close_all_) close_all_();
  }

 private:
  std::filesystem::path folder_;
  PreviewFunction preview_;
  std::function<void()> close_all_;
};

// Deletes looks.noindex if it exists (a failure is ignored) and makes it afresh with mode 0700
// (the setup step then excludes it from backups). Returns its path, or the error that ends
// start-up.
Result<std::filesystem::path> init_looks(const std::filesystem::path& folder);

}  // namespace orvanta
