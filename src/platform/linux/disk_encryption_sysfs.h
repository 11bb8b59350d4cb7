// The disk-encryption probe: follows the folder's block device through sysfs. A device-mapper
// crypt target anywhere below it (or an fscrypt policy on the folder) means on; a plain block
// device means off; no block device at all (tmpfs, overlay, network) is undetermined.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/disk_encryption.h"

namespace orvanta::platform::linux_shell {

class SysfsDiskEncryptionProbe final : public DiskEncryptionProbe {
 public:
  // Whether the folder carries an fscrypt policy; the default asks the kernel.
  using FscryptCheck = std::function<bool(const std::filesystem::path&)>;

  explicit SysfsDiskEncryptionProbe(std::filesystem::path sys_root = "/sys",
                                    FscryptCheck fscrypt = {});
  DiskEncryption probe(const std::filesystem::path& folder) override;

  // The same decision for a device number given as "major:minor" (tests use it directly).
  DiskEncryption probe_device(const std::string& major_minor) const;

 private:
  std::filesystem::path sys_root_;
  FscryptCheck fscrypt_;
};

bool kernel_fscrypt_policy(const std::filesystem::path& folder);

}  // namespace orvanta::platform::linux_shell
