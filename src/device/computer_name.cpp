/*
 * Works out the machine's name: the pretty host name taken from the machine-info text, else the
 * host name from the source's hook or gethostname(), else "Computer". Each candidate is made valid
 * UTF-8, trimmed and cut to 80 characters. ComputerName::get does this once under its once_flag
 * and hands every caller the kept name.
 */
#include "device/computer_name.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "secure_enclave/device_name.h"

namespace orvanta {
namespace {

constexpr std::size_t kMaxChars = 80;

std::string cleaned_name(std::string_view raw) {
  const std::string valid = to_valid_utf8(raw);
  return first_chars(trim_unicode(valid), kMaxChars);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> system_host_name() {
  std::array<char, 256> host{};
  // Passing one byte less than the zeroed array keeps a final NUL even when the name is truncated.
  if (::gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
  return std::string(host.data());
}

std::string read_computer_name(const ComputerNameSource& source) {
  std::string name = cleaned_name(secure_enclave::pretty_hostname(read_text(source.machine_info)));
  if (!name.empty()) return name;
  const auto host = source.host_name ? source.host_name() : system_host_name();
  if (host) name = cleaned_name(*host);
  return name.empty() ? std::string("Computer") : name;
}

const std::string& ComputerName::get() {
  std::call_once(once_, [this] { name_ = read_computer_name(source_); });
  return name_;
}

}  // namespace orvanta
