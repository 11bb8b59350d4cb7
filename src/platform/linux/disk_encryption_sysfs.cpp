#include "platform/linux/disk_encryption_sysfs.h"

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace orvanta::platform::linux_shell {
namespace {

std::string read_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// dm devices list the devices they sit on under slaves/; a crypt target has a uuid that begins
// with "CRYPT-". Depth-limited so a malformed tree cannot loop.
bool has_crypt_below(const fs::path& device_dir, int depth) {
  if (depth > 8) return false;
  if (read_first_line(device_dir / "dm" / "uuid").starts_with("CRYPT-")) return true;
  std::error_code ec;
  for (fs::directory_iterator it(device_dir / "slaves", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (has_crypt_below(fs::canonical(it->path(), ec), depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool kernel_fscrypt_policy(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  fscrypt_get_policy_ex_arg arg{};
  arg.policy_size = sizeof(arg.policy);
  return ::ioctl(fd.get(), FS_IOC_GET_ENCRYPTION_POLICY_EX, &arg) == 0;
}

SysfsDiskEncryptionProbe::SysfsDiskEncryptionProbe(fs::path sys_root, FscryptCheck fscrypt)
    : sys_root_(std::move(sys_root)), fscrypt_(std::move(fscrypt)) {
  if (!fscrypt_) fscrypt_ = kernel_fscrypt_policy;
}

DiskEncryption SysfsDiskEncryptionProbe::probe_device(const std::string& major_minor) const {
  std::error_code ec;
  const fs::path link = sys_root_ / "dev" / "block" / major_minor;
  if (!fs::exists(link, ec)) return DiskEncryption::undetermined;
  const fs::path device = fs::canonical(link, ec);
  if (ec) return DiskEncryption::undetermined;
  if (has_crypt_below(device, 0)) return DiskEncryption::on;
  // A partition sits inside its disk's folder; the disk may itself be a dm device.
  if (fs::exists(device / "partition", ec) && has_crypt_below(device.parent_path(), 0)) {
    return DiskEncryption::on;
  }
  return DiskEncryption::off;
}

DiskEncryption SysfsDiskEncryptionProbe::probe(const fs::path& folder) {
  if (fscrypt_(folder)) return DiskEncryption::on;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return DiskEncryption::undetermined;
  // Major 0 is the kernel's anonymous devices: tmpfs, overlay, network file systems.
  if (major(st.st_dev) == 0) return DiskEncryption::undetermined;
  return probe_device(std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
}

}  // namespace orvanta::platform::linux_shell
