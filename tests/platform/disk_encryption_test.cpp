/*
 * Tests SysfsDiskEncryptionProbe against a fake sysfs tree built in a temporary folder. FakeSysfs
 * creates each device folder under devices/, links dev/block/major:minor to it, writes a dm/uuid
 * and links the devices beneath it under slaves/, so devices can be stacked. The probe gets that
 * root and a predicate on paths, which is false here so the sysfs chain alone decides. A
 * device-mapper device with a CRYPT- uuid, and any device stacked on one, reads on. Plain disks,
 * partitions and LVM on a plain disk read off, and an unknown number reads undetermined.
 */
#include "platform/linux/disk_encryption_sysfs.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace fs = std::filesystem;

namespace orvanta::platform::linux_shell {
namespace {

// A small sysfs: /dev/block/M:m links into /devices/..., with dm/uuid and slaves/ as the
// kernel lays them out.
class FakeSysfs {
 public:
  // Returns the device folder for further setup; std::filesystem::create_symlink throws if the
  // major:minor link already exists, so each number is used once.
  fs::path device(const std::string& rel, const std::string& major_minor) {
    const fs::path dir = tmp / "devices" / rel;
    fs::create_directories(dir);
    fs::create_directories(tmp / "dev/block");
    fs::create_symlink(dir, tmp / "dev/block" / major_minor);
    return dir;
  }
  void dm(const fs::path& dir, const std::string& uuid) {
    // The trailing newline matches the kernel's file, so the probe's reading has to cope with it.
    testing::write_file(dir / "dm/uuid", uuid + "\n");
  }
  // Links the lower device under its own folder name, e.g. slaves/vda1 for the partition.
  void slave(const fs::path& dir, const fs::path& below) {
    fs::create_directories(dir / "slaves");
    fs::create_symlink(below, dir / "slaves" / below.filename());
  }
  testing::TempDir tmp;
};

// Stack: vda disk, its partition vda1, dm-0 LUKS on vda1, dm-1 LVM on dm-0, and dm-2 LVM straight
// on vda.
TEST(SysfsDiskEncryption, Devices) {
  FakeSysfs sys;
  const fs::path vda = sys.device("virtual/block/vda", "254:0");
  const fs::path part = sys.device("virtual/block/vda/vda1", "254:1");
  testing::write_file(part / "partition", "1\n");
  const fs::path crypt = sys.device("virtual/block/dm-0", "253:0");
  sys.dm(crypt, "CRYPT-LUKS2-abc-root");
  sys.slave(crypt, part);
  const fs::path lvm = sys.device("virtual/block/dm-1", "253:1");
  sys.dm(lvm, "LVM-xyz");
  sys.slave(lvm, crypt);  // LVM on LUKS
  const fs::path plain_lvm = sys.device("virtual/block/dm-2", "253:2");
  sys.dm(plain_lvm, "LVM-plain");
  sys.slave(plain_lvm, vda);

  SysfsDiskEncryptionProbe probe(sys.tmp.path(), [](const fs::path&) { return false; });
  EXPECT_EQ(probe.probe_device("254:0"), DiskEncryption::off);
  EXPECT_EQ(probe.probe_device("254:1"), DiskEncryption::off);
  EXPECT_EQ(probe.probe_device("253:0"), DiskEncryption::on);
  EXPECT_EQ(probe.probe_device("253:1"), DiskEncryption::on);
  EXPECT_EQ(probe.probe_device("253:2"), DiskEncryption::off);
  // 9:9 has no link under dev/block, so nothing can be learned about it.
  EXPECT_EQ(probe.probe_device("9:9"), DiskEncryption::undetermined);
}

TEST(SysfsDiskEncryption, FscryptWinsAndAnonymousDevicesAreUndetermined) {
  testing::TempDir tmp;
  // A predicate that answers true makes "/" read on without any sysfs tree.
  SysfsDiskEncryptionProbe encrypted(tmp.path(), [](const fs::path&) { return true; });
  EXPECT_EQ(encrypted.probe("/"), DiskEncryption::on);
  SysfsDiskEncryptionProbe none(tmp.path(), [](const fs::path&) { return false; });
  // A path that does not exist cannot be tied to a device and so reads undetermined.
  EXPECT_EQ(none.probe(tmp / "missing"), DiskEncryption::undetermined);
  EXPECT_EQ(none.probe("/proc"), DiskEncryption::undetermined);  // major 0
}

}  // namespace
}  // namespace orvanta::platform::linux_shell
