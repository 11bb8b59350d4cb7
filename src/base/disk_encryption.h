// Whether a folder sits on an encrypted disk, as the host records it (the numbers are stored).
#pragma once

#include <cstdint>

namespace orvanta {

enum class DiskEncryption : std::uint8_t { off = 0, on = 1, undetermined = 2 };

}  // namespace orvanta
