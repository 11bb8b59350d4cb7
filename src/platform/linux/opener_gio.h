// platform::Opener through GIO: the default application of the file's content type, launched
// on the main thread (GIO's application lookup is not thread-safe). The GError's message is
// the error text.
#pragma once

#include <memory>

#include "platform/main_thread.h"
#include "platform/opener.h"

namespace orvanta::platform::linux_shell {

class GioOpener final : public platform::Opener {
 public:
  explicit GioOpener(std::shared_ptr<platform::MainThread> main) : main_(std::move(main)) {}
  Status open_with_default_app(const std::filesystem::path& path) override;
  // The URI's scheme handler (x-scheme-handler/https, .../mailto) gets the URI as it is.
  Status open_uri(const std::string& uri) override;

 private:
  std::shared_ptr<platform::MainThread> main_;
};

}  // namespace orvanta::platform::linux_shell
