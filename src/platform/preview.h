// Preview windows of the app's own and the converter that turns office documents into PDF for
// them. Linux: a GTK window drawing PDF pages (poppler) or images, and LibreOffice headless.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvanta::platform {

// One open preview window. Main thread only.
class PreviewWindow {
 public:
  virtual ~PreviewWindow() = default;
  // Shown on screen or minimised; a window the person closed is neither.
  virtual bool visible_or_minimised() = 0;
  // Closes the window for good.
  virtual void close() = 0;
};

class PreviewWindows {
 public:
  virtual ~PreviewWindows() = default;
  // Opens a 980 x 720 window, centred and in front, showing file (a PDF or an image) under
  // title; no_capture asks the window system to keep it out of screenshots where it can.
  // Main thread only. An error when the file can't be shown.
  virtual Result<std::unique_ptr<PreviewWindow>> open(const std::filesystem::path& file,
                                                      const std::string& title,
                                                      bool no_capture) = 0;
};

// Turns an office document into a PDF. Blocking: call it off the main thread and off the
// I/O threads.
class DocumentConverter {
 public:
  virtual ~DocumentConverter() = default;
  // Writes the PDF into out_folder and returns its path.
  virtual Result<std::filesystem::path> to_pdf(const std::filesystem::path& document,
                                               const std::filesystem::path& out_folder) = 0;
};

}  // namespace orvanta::platform
