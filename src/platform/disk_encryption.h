// Whether a folder sits on an encrypted disk. Linux: dm-crypt or fscrypt under the folder
// means on, a plain block device off, anything else undetermined. Blocking; start-up only.
#pragma once

#include <filesystem>

#include "base/disk_encryption.h"

namespace orvanta::platform {

class DiskEncryptionProbe {
 public:
  virtual ~DiskEncryptionProbe() = default;
  virtual DiskEncryption probe(const std::filesystem::path& folder) = 0;
};

}  // namespace orvanta::platform
