// The pieces of orv_device_name, apart so they can be tested with names of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::secure_enclave {

// PRETTY_HOSTNAME of an /etc/machine-info text (shell-style quotes and backslashes undone);
// empty when it has none.
std::string pretty_hostname(std::string_view machine_info);

// Copies the longest prefix of whole UTF-8 characters of name that fits capacity; returns its
// length. A byte that starts no valid character ends the copy.
std::size_t copy_whole_characters(std::string_view name, std::uint8_t* buffer,
                                  std::size_t capacity);

}  // namespace orvanta::secure_enclave
