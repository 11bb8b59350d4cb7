// The device record: enrolment of this machine and Touch ID sign-in.
#pragma once

#include <string>

namespace orvanta {

class Device {
 public:
  Device(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  // A device key is ready for Touch ID sign-in.
  bool sign_in_ready() const { return false; }
  // Sign-out: Touch ID sign-in is not offered again until the next full sign-in. Blocking pool.
  void pause_device_sign_in() {}

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
};

}  // namespace orvanta
