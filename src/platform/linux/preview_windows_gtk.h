// The preview windows on GTK 3: a 980 x 720 top-level window, centred, drawing the pages of a
// PDF (poppler-glib) one below the other, or an image scaled to fit. Closing the window only
// hides it, so the preview list finds it neither visible nor minimised at the next tick and
// drops it there, with its copy. X11 has no way to keep one window out of screenshots, so the
// no-capture flag is not honoured here. Main thread only.
#pragma once

#include "platform/preview.h"

namespace orvanta::platform::linux_shell {

class GtkPreviewWindows final : public PreviewWindows {
 public:
  Result<std::unique_ptr<PreviewWindow>> open(const std::filesystem::path& file,
                                              const std::string& title, bool no_capture) override;
};

}  // namespace orvanta::platform::linux_shell
