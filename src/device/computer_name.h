// This machine's name as the open-files route reports it and saved versions carry it: the
// PRETTY_HOSTNAME of /etc/machine-info, else the host name, else "Computer"; the first 80
// characters. Worked out on first use and kept for the life of the process (ComputerName is
// made once by the setup step). Any thread; the first call reads a file (blocking pool).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvanta {

struct ComputerNameSource {
  std::filesystem::path machine_info = "/etc/machine-info";
  std::function<std::optional<std::string>()> host_name;  // none: gethostname()
};

// gethostname(), or nothing when it fails.
std::optional<std::string> system_host_name();

// Reads the sources now.
std::string read_computer_name(const ComputerNameSource& source);

class ComputerName {
 public:
  explicit ComputerName(ComputerNameSource source = {}) : source_(std::move(source)) {}
  const std::string& get();

 private:
  ComputerNameSource source_;
  std::once_flag once_;
  std::string name_;
};

}  // namespace orvanta
