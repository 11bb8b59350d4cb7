// The service's devices: enrolment of a public key, one-time sign-in challenges, and sign-in by
// a signature that is checked against the enrolled key (DER ECDSA P-256 over SHA-256). Tests
// flip switches to make the service answer as it does when a device is turned off, when an
// admin must sign in again, when it throttles, when its challenge is for someone else, or when
// it fails. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

struct FakeDevice {
  std::string id;
  std::string user_id;
  std::string public_key;  // standard Base64 of the 65-byte key
  std::string name;
  std::string platform;
  std::string app_version;
  bool active = true;
  std::int64_t created_at = 0;               // Unix seconds
  std::optional<std::int64_t> last_seen_at;  // the last device sign-in
};

// How the challenge and sign-in calls answer instead of their normal replies.
enum class DeviceSwitch {
  normal,
  device_inactive,  // 401 {"error":"device_inactive"}
  reverify,         // 401 {"error":"reverify"}
  too_many,         // 429
  wrong_prefix,     // challenge only: a challenge text that is not this product's
  server_error,     // 500
};

class DeviceRegistry {
 public:
  // The device of this key for the user: the known one (renewed) or a new one.
  FakeDevice enrol(const FakeDevice& device, bool& renewed);
  std::optional<FakeDevice> device(std::string_view id) const;
  std::vector<FakeDevice> devices() const;
  void set_active(std::string_view id, bool active);
  void touch(std::string_view id, std::int64_t when);  // a sign-in by the device
  // A device as it is given (an empty id gets a fresh one); for tests that list devices.
  FakeDevice add(FakeDevice device);
  // Removes the user's device; false when the user has no such device.
  bool remove(std::string_view id, std::string_view user_id);

  // A new challenge for the device: {id, text}.
  std::pair<std::string, std::string> new_challenge(std::string_view device_id,
                                                    std::string_view prefix);
  // Takes the challenge (each is usable once): its device id and text.
  std::optional<std::pair<std::string, std::string>> take_challenge(std::string_view id);

  void set_switch(std::string_view call, DeviceSwitch value);  // call: "challenge" or "sign-in"
  DeviceSwitch switch_for(std::string_view call) const;
  // The next count enrolments answer 409 "…Make a new one".
  void refuse_enrolments(int count);
  bool take_refusal();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FakeDevice, std::less<>> devices_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> challenges_;
  std::map<std::string, DeviceSwitch, std::less<>> switches_;
  int refusals_ = 0;
};

// Whether signature (DER) is a valid ECDSA P-256 SHA-256 signature of message by the 65-byte
// X9.63 public key.
bool verify_device_signature(const std::string& public_key, std::string_view message,
                             const std::string& signature_der);

}  // namespace orvanta::testing
