// The Linux installer: the product is one executable with its pages embedded, so an update
// package is the new executable. install() writes it beside the running one (O_EXCL, 0700),
// syncs it, makes it 0755, asks may_replace() once more, renames it over the old one and syncs
// the folder, so the old program stays whole until the rename. restart() execs the same path
// with the same arguments, every descriptor above 2 marked close-on-exec first (a power
// inhibitor's descriptor would otherwise keep the machine awake for ever).
//
// Made by main() with the executable's path as it was at start. install() on any thread;
// restart() allocates nothing, so it may also run in a child just forked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace orvanta::platform::linux_shell {

class ExecInstaller final : public Installer {
 public:
  ExecInstaller(std::filesystem::path executable, std::vector<std::string> arguments);

  Result<Outcome> install(std::string_view package,
                          const std::function<bool()>& may_replace) override;
  Status restart() override;

 private:
  const std::filesystem::path executable_;
  const std::vector<std::string> arguments_;
  std::vector<char*> argv_;  // into arguments_, ending with a null pointer
};

// The running executable's path (/proc/self/exe resolved), or an error.
Result<std::filesystem::path> running_executable();

}  // namespace orvanta::platform::linux_shell
